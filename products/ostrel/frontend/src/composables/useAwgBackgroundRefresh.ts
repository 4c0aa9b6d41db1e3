import { ref } from 'vue'
import { EventsOff, EventsOn } from '../backend'

export const SILENT_RECONNECT_MS = 5000

// Page-wide flags fed by the configuration watcher's events.
const isSilentReconnecting = ref(false)
const isBlockedByServer = ref(false)
const isRequestDeleted = ref(false)
let silentTimer: ReturnType<typeof setTimeout> | null = null

const EVENTS = ['awg_config_refreshed', 'awg_blocked', 'awg_request_deleted'] as const

export function onConfigRefreshed(): void {
  isSilentReconnecting.value = true
  if (silentTimer !== null) clearTimeout(silentTimer)
  silentTimer = setTimeout(() => {
    isSilentReconnecting.value = false
    silentTimer = null
  }, SILENT_RECONNECT_MS)
}

export function useAwgBackgroundRefresh() {
  function subscribe(): void {
    EventsOn('awg_config_refreshed', onConfigRefreshed)
    EventsOn('awg_blocked', () => {
      isBlockedByServer.value = true
    })
    EventsOn('awg_request_deleted', () => {
      isRequestDeleted.value = true
    })
  }
  function unsubscribe(): void {
    for (const name of EVENTS) EventsOff(name)
  }
  return { isSilentReconnecting, isBlockedByServer, isRequestDeleted, subscribe, unsubscribe }
}
