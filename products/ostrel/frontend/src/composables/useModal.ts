import { onMounted, onUnmounted, shallowReactive, type Ref } from 'vue'

// Every sheet and overlay follows one rule: while it is the topmost, the keyboard cannot leave
// it (Tab and Shift+Tab go round its own controls, focus that lands elsewhere is brought back)
// and Esc closes it when it can be closed. A modal that cannot be closed (a required update)
// simply keeps the focus, so nothing behind it can be reached or pressed.

interface Modal {
  el: () => HTMLElement | null
  onEscape?: () => void
  restore: Element | null
}

/** The open modals, the topmost last. */
export const modalStack = shallowReactive<Modal[]>([])

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])'

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (e) => !e.closest('[inert]') && e.getAttribute('aria-hidden') !== 'true' && !e.hidden,
  )
}

function top(): Modal | undefined {
  return modalStack[modalStack.length - 1]
}

function focusInto(root: HTMLElement, last = false): void {
  const list = focusables(root)
  const target = (last ? list[list.length - 1] : list[0]) ?? root
  if (target === root && !root.hasAttribute('tabindex')) root.setAttribute('tabindex', '-1')
  target.focus()
}

function onKeydown(ev: KeyboardEvent): void {
  const modal = top()
  const root = modal?.el()
  if (!modal || !root) return
  if (ev.key === 'Escape') {
    ev.preventDefault()
    ev.stopPropagation()
    modal.onEscape?.()
    return
  }
  if (ev.key !== 'Tab') return
  const list = focusables(root)
  ev.preventDefault()
  if (list.length === 0) {
    focusInto(root)
    return
  }
  const at = list.indexOf(document.activeElement as HTMLElement)
  const next = ev.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : at === -1 || at === list.length - 1 ? 0 : at + 1
  list[next].focus()
}

function onFocusIn(ev: FocusEvent): void {
  const root = top()?.el()
  if (root && ev.target instanceof Node && !root.contains(ev.target)) focusInto(root)
}

function listen(on: boolean): void {
  const fn = on ? document.addEventListener.bind(document) : document.removeEventListener.bind(document)
  fn('keydown', onKeydown as EventListener, true)
  fn('focusin', onFocusIn as EventListener, true)
}

/**
 * Makes the component a modal from mount to unmount: `root` is its outermost element,
 * `onEscape` closes it (leave it out for a modal that must stay).
 */
export function useModal(root: Ref<HTMLElement | null>, onEscape?: () => void): void {
  const modal: Modal = { el: () => root.value, onEscape, restore: null }
  onMounted(() => {
    modal.restore = document.activeElement
    if (modalStack.length === 0) listen(true)
    modalStack.push(modal)
    if (root.value) focusInto(root.value)
  })
  onUnmounted(() => {
    const i = modalStack.indexOf(modal)
    if (i >= 0) modalStack.splice(i, 1)
    if (modalStack.length === 0) listen(false)
    const below = top()?.el()
    if (below) focusInto(below)
    else if (modal.restore instanceof HTMLElement && modal.restore.isConnected) modal.restore.focus()
  })
}

/** Whether a modal outside `area` is open: `area` is then inert (the page behind the overlays). */
export function modalOutside(area: HTMLElement | null): boolean {
  return modalStack.some((m) => {
    const el = m.el()
    return !!el && !!area && !area.contains(el)
  })
}
