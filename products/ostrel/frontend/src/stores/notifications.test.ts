import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { addNotification, clearNotifications, removeNotification, useNotifications } from './notifications'

describe('notifications', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => {
    clearNotifications()
    vi.useRealTimers()
  })

  it('drops an inline entry after 4500 ms by default and keeps a blocking one', () => {
    const n = useNotifications()
    addNotification({ message: 'inline' })
    addNotification({ message: 'blocking', mode: 'blocking' })
    expect(n.inline.value.map((e) => e.message)).toEqual(['inline'])
    expect(n.hasBlocking.value).toBe(true)
    vi.advanceTimersByTime(4499)
    expect(n.notifications).toHaveLength(2)
    vi.advanceTimersByTime(1)
    expect(n.notifications.map((e) => e.message)).toEqual(['blocking'])
    vi.advanceTimersByTime(60_000)
    expect(n.blocking.value).toHaveLength(1)
  })

  it('honours an explicit duration and keeps entries with 0 or less', () => {
    const n = useNotifications()
    addNotification({ message: 'five', durationMs: 5000 })
    addNotification({ message: 'zero', durationMs: 0 })
    addNotification({ message: 'negative', durationMs: -1 })
    vi.advanceTimersByTime(4999)
    expect(n.notifications).toHaveLength(3)
    vi.advanceTimersByTime(1)
    expect(n.notifications.map((e) => e.message)).toEqual(['zero', 'negative'])
  })

  it('fills defaults and returns distinct ids', () => {
    const a = addNotification({ message: 'a' })
    const b = addNotification({ message: 'b' })
    expect(a).not.toBe(b)
    const entry = useNotifications().notifications[0]
    expect(entry).toMatchObject({ id: a, variant: 'neutral', mode: 'inline' })
    expect(typeof entry.createdAt).toBe('number')
  })

  it('remove cancels the timer and clear empties everything', () => {
    const n = useNotifications()
    const id = addNotification({ message: 'x' })
    removeNotification(id)
    const other = addNotification({ message: 'y' })
    vi.advanceTimersByTime(4500)
    expect(n.notifications).toHaveLength(0)
    addNotification({ message: 'z', mode: 'blocking' })
    addNotification({ message: 'w' })
    expect(n.hasAny.value).toBe(true)
    clearNotifications()
    expect(n.hasAny.value).toBe(false)
    expect(other).toBeTruthy()
  })
})
