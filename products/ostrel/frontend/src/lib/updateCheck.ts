import * as backend from '../backend'
import { addNotification } from '../stores/notifications'
import { watch } from 'vue'
import { runApply, setRetryAction, useUpdateProgress } from '../stores/updateProgress'
import { showRequiredUpdate } from '../stores/requiredUpdate'

export const UPDATE_SHOWN_PREFIX = 'available_update_shown:'
export const OFFER_MEMORY_MS = 86_400_000

export interface UpdateCheckDeps {
  IsRequiredUpdate: () => Promise<boolean>
  GetRequiredUpdateText: (lang: string) => Promise<string>
  ApplyRequiredUpdate: () => Promise<string>
  CheckForUpdate: () => Promise<string>
  GetAvailableUpdateText: (lang: string) => Promise<string>
  ApplyUpdate: () => Promise<string>
  storage: Pick<Storage, 'getItem' | 'setItem'>
  now: () => number
  /** Resolves once no install or apply is under way, so that an offer never starts alongside one. */
  whenIdle?: () => Promise<void>
}

/** True when the version was offered less than 24 hours ago. */
export function offeredRecently(storage: Pick<Storage, 'getItem'>, version: string, now: number): boolean {
  const raw = storage.getItem(UPDATE_SHOWN_PREFIX + version)
  if (raw === null) return false
  const shownAt = Number(raw)
  return Number.isFinite(shownAt) && now - shownAt < OFFER_MEMORY_MS
}

export async function runUpdateCheck(deps: UpdateCheckDeps): Promise<void> {
  try {
    if (await deps.IsRequiredUpdate()) {
      const subtitle = (await deps.GetRequiredUpdateText('ru')) || 'Требуется обновить версию приложения'
      await deps.whenIdle?.()
      const action = () => runApply(deps.ApplyRequiredUpdate)
      setRetryAction(action)
      showRequiredUpdate('Обновите приложение', subtitle, 'Обновить', undefined, action)
      return
    }
    const version = await deps.CheckForUpdate()
    if (!version) return
    if (offeredRecently(deps.storage, version, deps.now())) return
    const message =
      (await deps.GetAvailableUpdateText('ru')) || 'Доступна новая версия приложения. Нажмите, чтобы загрузить.'
    await deps.whenIdle?.()
    const action = () => runApply(deps.ApplyUpdate)
    setRetryAction(action)
    addNotification({
      message,
      variant: 'neutral',
      mode: 'blocking',
      durationMs: 0,
      primaryLabel: 'Обновить',
      secondaryLabel: 'Позже',
      callback: action,
    })
    deps.storage.setItem(UPDATE_SHOWN_PREFIX + version, String(deps.now()))
  } catch (err) {
    console.error('Update flow failed', err)
  }
}

let started = false
// The current start's check, done or not; nothing to wait for before one is scheduled.
let settled: Promise<void> = Promise.resolve()

/** Resolves when this start's update check has run (a required update is then showing). */
export function updateCheckSettled(): Promise<void> {
  return settled
}
// Which start's check may still run: a reset (tests) retires one that has not run yet.
let generation = 0

/** Test helper: lets the next page start check again, and drops a check not yet run. */
export function resetUpdateCheck(): void {
  started = false
  settled = Promise.resolve()
  generation++
}

function progressIdle(): Promise<void> {
  const { state } = useUpdateProgress()
  return new Promise((resolve) => {
    if (!state.active) return resolve()
    const stop = watch(
      () => state.active,
      (active) => {
        if (active) return
        stop()
        resolve()
      },
    )
  })
}

/** The check runs once per page start, when the browser is idle. */
export function scheduleUpdateCheck(): void {
  if (started) return
  started = true
  const mine = generation
  let done!: () => void
  settled = new Promise<void>((resolve) => (done = resolve))
  const run = () => {
    if (mine !== generation) return done()
    void runUpdateCheck({
      IsRequiredUpdate: backend.IsRequiredUpdate,
      GetRequiredUpdateText: backend.GetRequiredUpdateText,
      ApplyRequiredUpdate: backend.ApplyRequiredUpdate,
      CheckForUpdate: backend.CheckForUpdate,
      GetAvailableUpdateText: backend.GetAvailableUpdateText,
      ApplyUpdate: backend.ApplyUpdate,
      storage: window.localStorage,
      now: () => Date.now(),
      whenIdle: progressIdle,
    }).finally(done)
  }
  const idle = (window as { requestIdleCallback?: (cb: () => void, opts?: { timeout: number }) => number })
    .requestIdleCallback
  if (idle) idle(run, { timeout: 3000 })
  else setTimeout(run, 200)
}
