import { computed, reactive, type WritableComputedRef } from 'vue'

// Page-wide key-value store: survives navigation, lost on reload.
const entries = reactive<Record<string, unknown>>({})

export const USER_KEY = 'user'
export const VPN_STATE_KEY = 'ostrel:vpnState'
export const SELECTED_KEY_TYPE_KEY = 'ostrel:selectedKeyType'
export const AUTO_CONNECT_DONE_KEY = 'ostrel:autoConnectDone'

export function hasEntry(key: string): boolean {
  // `in` goes through the proxy's tracked `has`, so readers re-run when the key appears or goes.
  return key in entries
}

export function getEntry<T>(key: string): T | undefined {
  return entries[key] as T | undefined
}

export function setEntry<T>(key: string, value: T): void {
  entries[key] = value
}

export function removeEntry(key: string): void {
  delete entries[key]
}

/** A reactive handle on one key, created with `init` when the key is absent. */
export function useState<T>(key: string, init: () => T): WritableComputedRef<T> {
  if (!hasEntry(key)) entries[key] = init()
  return computed<T>({
    get: () => (hasEntry(key) ? (entries[key] as T) : init()),
    set: (v: T) => {
      entries[key] = v
    },
  })
}

/** Test helper: forget everything. */
export function resetPageState(): void {
  for (const key of Object.keys(entries)) delete entries[key]
}
