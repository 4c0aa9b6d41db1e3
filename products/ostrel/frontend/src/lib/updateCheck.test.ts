import { afterEach, describe, expect, it, vi } from 'vitest'
import { OFFER_MEMORY_MS, UPDATE_SHOWN_PREFIX, runUpdateCheck, type UpdateCheckDeps } from './updateCheck'
import { clearNotifications, useNotifications } from '../stores/notifications'
import { useRequiredUpdate } from '../stores/requiredUpdate'
import { failProgress, resetProgress, runRetryAction, useUpdateProgress } from '../stores/updateProgress'

function memoryStorage(init: Record<string, string> = {}) {
  const data = new Map(Object.entries(init))
  return {
    data,
    getItem: (k: string) => (data.has(k) ? data.get(k)! : null),
    setItem: (k: string, v: string) => void data.set(k, v),
  }
}

const NOW = 1_800_000_000_000

function deps(over: Partial<UpdateCheckDeps> = {}) {
  const storage = memoryStorage()
  return {
    storage,
    IsRequiredUpdate: vi.fn(async () => false),
    GetRequiredUpdateText: vi.fn(async () => ''),
    ApplyRequiredUpdate: vi.fn(async () => '2.0.0.0'),
    CheckForUpdate: vi.fn(async () => '1.2.0.0'),
    GetAvailableUpdateText: vi.fn(async () => ''),
    ApplyUpdate: vi.fn(async () => '1.2.0.0'),
    now: () => NOW,
    ...over,
  }
}

afterEach(() => {
  clearNotifications()
  resetProgress()
})

describe('update check', () => {
  it('a required update shows only the overlay, and its action is the retry', async () => {
    const d = deps({ IsRequiredUpdate: vi.fn(async () => true) })
    await runUpdateCheck(d)
    const { state } = useRequiredUpdate()
    expect(state).toMatchObject({
      visible: true,
      title: 'Обновите приложение',
      subtitle: 'Требуется обновить версию приложения',
      primaryLabel: 'Обновить',
    })
    expect(d.CheckForUpdate).not.toHaveBeenCalled()
    expect(useNotifications().notifications).toHaveLength(0)
    expect(d.GetRequiredUpdateText).toHaveBeenCalledWith('ru')

    // An install error while the overlay shows: retry runs the required apply again.
    failProgress()
    runRetryAction()
    await Promise.resolve()
    expect(d.ApplyRequiredUpdate).toHaveBeenCalledTimes(1)
  })

  it('offers an available update once per 24 hours per version', async () => {
    const storage = memoryStorage()
    const d = deps({ storage })
    await runUpdateCheck(d)
    const n = useNotifications()
    expect(n.blocking.value).toHaveLength(1)
    expect(n.blocking.value[0]).toMatchObject({
      message: 'Доступна новая версия приложения. Нажмите, чтобы загрузить.',
      variant: 'neutral',
      primaryLabel: 'Обновить',
      secondaryLabel: 'Позже',
    })
    expect(storage.data.get(UPDATE_SHOWN_PREFIX + '1.2.0.0')).toBe(String(NOW))
    clearNotifications()

    await runUpdateCheck({ ...d, now: () => NOW + OFFER_MEMORY_MS - 1 })
    expect(n.notifications).toHaveLength(0)

    await runUpdateCheck({ ...d, CheckForUpdate: vi.fn(async () => '1.3.0.0'), now: () => NOW + 1000 })
    expect(n.notifications).toHaveLength(1)
    clearNotifications()

    await runUpdateCheck({ ...d, now: () => NOW + OFFER_MEMORY_MS })
    expect(n.notifications).toHaveLength(1)
  })

  it('uses the backend text and does nothing without a newer version', async () => {
    const d = deps({ GetAvailableUpdateText: vi.fn(async () => 'Вышла 1.2') })
    await runUpdateCheck(d)
    expect(useNotifications().blocking.value[0].message).toBe('Вышла 1.2')
    clearNotifications()
    await runUpdateCheck(deps({ CheckForUpdate: vi.fn(async () => '') }))
    expect(useNotifications().notifications).toHaveLength(0)
  })

  it('a failing step ends the check silently', async () => {
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {})
    await runUpdateCheck(deps({ CheckForUpdate: vi.fn(async () => Promise.reject(new Error('offline'))) }))
    expect(useNotifications().notifications).toHaveLength(0)
    expect(spy.mock.calls[0][0]).toBe('Update flow failed')
    spy.mockRestore()
  })

  it('the offer action shows progress; a failed apply shows the error, an empty one leaves', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const { state } = useUpdateProgress()
    let finish!: (v: string) => void
    const d = deps({ ApplyUpdate: vi.fn(() => new Promise<string>((r) => (finish = r))) })
    await runUpdateCheck(d)
    const offer = useNotifications().blocking.value[0]
    const running = offer.callback!() as Promise<void>
    expect(state).toMatchObject({ active: true, error: false, stage: 'download', percent: 0 })
    finish('')
    await running
    expect(state).toMatchObject({ active: false, error: false })

    const failing = deps({ ApplyUpdate: vi.fn(async () => Promise.reject(new Error('bad zip'))) })
    clearNotifications()
    await runUpdateCheck({ ...failing, storage: memoryStorage() })
    await (useNotifications().blocking.value[0].callback!() as Promise<void>)
    expect(state).toMatchObject({ active: false, error: true })
  })
})
