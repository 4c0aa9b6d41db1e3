import { reactive, readonly } from 'vue'

interface RequiredUpdateState {
  visible: boolean
  title: string
  subtitle: string
  primaryLabel: string
  imageUrl?: string
}

const state = reactive<RequiredUpdateState>({ visible: false, title: '', subtitle: '', primaryLabel: '' })
let action: (() => unknown) | null = null

export function showRequiredUpdate(
  title: string,
  subtitle: string,
  primaryLabel: string,
  imageUrl: string | undefined,
  updateAction: () => unknown,
): void {
  Object.assign(state, { visible: true, title, subtitle, primaryLabel, imageUrl })
  action = updateAction
}

/** Test helper: no required update shown. */
export function resetRequiredUpdate(): void {
  Object.assign(state, { visible: false, title: '', subtitle: '', primaryLabel: '', imageUrl: undefined })
  action = null
}

export function runRequiredUpdate(): void {
  if (action) void action()
}

export function useRequiredUpdate() {
  return { state: readonly(state), show: showRequiredUpdate, update: runRequiredUpdate }
}
