# Builds the page with the front end's own tool chain when its modules are installed
# (scripts/install-deps runs `npm ci` there); otherwise the last build or the fallback page
# is embedded.
if(NOT EXISTS "${FRONTEND}/node_modules")
  message(STATUS "frontend: ${FRONTEND}/node_modules is missing (run scripts/install-deps); page not rebuilt")
  return()
endif()
execute_process(COMMAND npm run build WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "frontend: npm run build failed (${rc})")
endif()
file(TOUCH "${STAMP}")
