import { reactive, readonly } from 'vue'

interface ProgressState {
  active: boolean
  error: boolean
  stage: string
  percent: number
}

const state = reactive<ProgressState>({ active: false, error: false, stage: 'download', percent: 0 })
let retryAction: (() => unknown) | null = null

const STAGE_LABELS: Record<string, string> = {
  download: 'Скачиваем',
  extract: 'Распаковываем',
  apply: 'Устанавливаем',
  copy: 'Устанавливаем',
  finalize: 'Почти готово',
}

export function stageLabel(stage: string): string {
  return STAGE_LABELS[stage] ?? stage
}

export function startProgress(): void {
  Object.assign(state, { active: true, error: false, stage: 'download', percent: 0 })
}

export function resetProgress(): void {
  Object.assign(state, { active: false, error: false, stage: 'download', percent: 0 })
}

export function onProgress(stage: unknown, percent: unknown): void {
  Object.assign(state, { active: true, error: false, stage: String(stage ?? ''), percent: Number(percent) })
}

export function failProgress(): void {
  state.active = false
  state.error = true
}

export function setRetryAction(action: (() => unknown) | null): void {
  retryAction = action
}

export function runRetryAction(): void {
  if (retryAction) void retryAction()
}

/** Runs an apply call under the progress display. */
export async function runApply(apply: () => Promise<string>): Promise<void> {
  startProgress()
  try {
    const version = await apply()
    // An empty version means nothing was prepared and the program does not restart.
    if (!version) resetProgress()
  } catch (err) {
    console.error('Update apply failed:', err)
    failProgress()
  }
}

export function useUpdateProgress() {
  return {
    state: readonly(state),
    start: startProgress,
    reset: resetProgress,
    progress: onProgress,
    fail: failProgress,
    setRetryAction,
    runRetryAction,
    stageLabel,
  }
}
