import { afterEach, describe, expect, it, vi } from 'vitest'
import { receive } from '../backend'
import { useAwgBackgroundRefresh } from './useAwgBackgroundRefresh'

const emit = (event: string) => receive({ event, args: [] })

describe('watcher events', () => {
  afterEach(() => vi.useRealTimers())

  it('holds the silent-reconnect flag 5 s after the last refresh event', () => {
    vi.useFakeTimers()
    const w = useAwgBackgroundRefresh()
    w.subscribe()
    emit('awg_config_refreshed')
    expect(w.isSilentReconnecting.value).toBe(true)
    vi.advanceTimersByTime(4000)
    emit('awg_config_refreshed')
    vi.advanceTimersByTime(4999)
    expect(w.isSilentReconnecting.value).toBe(true)
    vi.advanceTimersByTime(1)
    expect(w.isSilentReconnecting.value).toBe(false)
    w.unsubscribe()
  })

  it('sets the block and deletion flags and stops listening when unsubscribed', () => {
    const w = useAwgBackgroundRefresh()
    w.subscribe()
    emit('awg_request_deleted')
    expect(w.isRequestDeleted.value).toBe(true)
    w.unsubscribe()
    emit('awg_blocked')
    expect(w.isBlockedByServer.value).toBe(false)
    w.subscribe()
    emit('awg_blocked')
    expect(w.isBlockedByServer.value).toBe(true)
    w.unsubscribe()
  })
})
