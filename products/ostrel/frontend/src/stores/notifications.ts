import { computed, reactive } from 'vue'

export type NotificationVariant = 'neutral' | 'warning' | 'confirmation'
export type NotificationMode = 'inline' | 'blocking'

export interface AppNotification {
  id: string
  message: string
  variant: NotificationVariant | string
  mode: NotificationMode
  callback?: () => unknown
  imageUrl?: string
  primaryLabel?: string
  secondaryLabel?: string
  createdAt: number
}

export interface NotificationInput {
  message: string
  variant?: NotificationVariant | string
  mode?: NotificationMode
  durationMs?: number
  callback?: () => unknown
  imageUrl?: string
  primaryLabel?: string
  secondaryLabel?: string
}

export const INLINE_DURATION_MS = 4500

const list = reactive<AppNotification[]>([])
const timers = new Map<string, ReturnType<typeof setTimeout>>()

function newId(): string {
  const c = (globalThis as { crypto?: Crypto }).crypto
  if (c && typeof c.randomUUID === 'function') return c.randomUUID()
  return `${Date.now()}-${Math.random().toString(16).slice(2)}`
}

export function addNotification(input: NotificationInput): string {
  const mode = input.mode ?? 'inline'
  const entry: AppNotification = {
    id: newId(),
    message: input.message,
    variant: input.variant ?? 'neutral',
    mode,
    callback: input.callback,
    imageUrl: input.imageUrl,
    primaryLabel: input.primaryLabel,
    secondaryLabel: input.secondaryLabel,
    createdAt: Date.now(),
  }
  list.push(entry)
  const duration = input.durationMs ?? (mode === 'blocking' ? 0 : INLINE_DURATION_MS)
  if (duration > 0) timers.set(entry.id, setTimeout(() => removeNotification(entry.id), duration))
  return entry.id
}

export function removeNotification(id: string): void {
  const timer = timers.get(id)
  if (timer !== undefined) clearTimeout(timer)
  timers.delete(id)
  const index = list.findIndex((n) => n.id === id)
  if (index >= 0) list.splice(index, 1)
}

export function clearNotifications(): void {
  for (const timer of timers.values()) clearTimeout(timer)
  timers.clear()
  list.splice(0)
}

const hasBlocking = computed(() => list.some((n) => n.mode === 'blocking'))
const inline = computed(() => list.filter((n) => n.mode !== 'blocking'))
const blocking = computed(() => list.filter((n) => n.mode === 'blocking'))
const hasAny = computed(() => list.length > 0)

export function useNotifications() {
  return {
    notifications: list,
    add: addNotification,
    remove: removeNotification,
    clear: clearNotifications,
    hasBlocking,
    inline,
    blocking,
    hasAny,
  }
}
