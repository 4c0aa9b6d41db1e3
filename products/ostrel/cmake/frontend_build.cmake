# Builds the page with the front end's own tool chain when its modules are installed
# (scripts/install-deps runs `npm ci` there); otherwise the last build or the fallback page
# is embedded.
#
# Every build folder (the Linux one, the Windows one) shares the one dist folder beside the
# sources. The build runs under a lock, so two folders never run it at once, and a folder that
# finds dist newer than every page source (another folder has just built it) takes it as it is.
#   cmake -DFRONTEND=<dir> -DSTAMP=<file> -P frontend_build.cmake
if(NOT EXISTS "${FRONTEND}/node_modules")
  message(STATUS "frontend: ${FRONTEND}/node_modules is missing (run scripts/install-deps); page not rebuilt")
  return()
endif()

file(LOCK "${FRONTEND}/node_modules/.page-build.lock" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE locked)
if(NOT locked STREQUAL "0")
  message(FATAL_ERROR "frontend: cannot take the page build lock: ${locked}")
endif()

set(fresh FALSE)
if(EXISTS "${FRONTEND}/dist/index.html")
  set(fresh TRUE)
  file(GLOB_RECURSE sources "${FRONTEND}/src/*" "${FRONTEND}/public/*")
  file(GLOB top "${FRONTEND}/index.html" "${FRONTEND}/package.json"
       "${FRONTEND}/package-lock.json" "${FRONTEND}/vite.config.*" "${FRONTEND}/tsconfig*.json")
  foreach(src ${sources} ${top})
    if("${src}" IS_NEWER_THAN "${FRONTEND}/dist/index.html")
      set(fresh FALSE)
      break()
    endif()
  endforeach()
endif()

if(NOT fresh)
  execute_process(COMMAND npm run build WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "frontend: npm run build failed (${rc})")
  endif()
endif()
file(TOUCH "${STAMP}")
