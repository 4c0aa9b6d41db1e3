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

export function runRequiredUpdate(): void {
  if (action) void action()
}

export function useRequiredUpdate() {
  return { state: readonly(state), show: showRequiredUpdate, update: runRequiredUpdate }
}
