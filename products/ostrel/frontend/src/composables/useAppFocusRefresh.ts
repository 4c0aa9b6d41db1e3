import { refreshRequest } from '../stores/user'

export const FOCUS_REFRESH_AFTER_MS = 10000

/** Refreshes the request when the window comes back after at least 10 s away. */
export function createFocusRefresh(refresh: () => unknown, now: () => number = () => Date.now()) {
  let blurredAt: number | null = null
  return {
    onBlur() {
      blurredAt = now()
    },
    onFocus() {
      if (blurredAt !== null && now() - blurredAt >= FOCUS_REFRESH_AFTER_MS) void refresh()
      blurredAt = null
    },
  }
}

let installed = false

export function useAppFocusRefresh(): void {
  if (installed) return
  installed = true
  const handlers = createFocusRefresh(refreshRequest)
  window.addEventListener('blur', handlers.onBlur)
  window.addEventListener('focus', handlers.onFocus)
}
