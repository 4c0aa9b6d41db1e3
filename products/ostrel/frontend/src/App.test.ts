// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import App from './App.vue'
import { makeRouter } from './router'
import { SocketTransport, setTransport } from './backend'
import { flush, useFakeBridge } from './testing/fakeTransport'
import { resetPageState } from './stores/pageState'
import { clearNotifications } from './stores/notifications'
import { resetProgress } from './stores/updateProgress'
import { resetUpdateCheck } from './lib/updateCheck'
import { resetRequiredUpdate, useRequiredUpdate } from './stores/requiredUpdate'

const FUTURE = new Date(Date.now() + 30 * 86_400_000).toISOString()
const storedUser = {
  email: 'a@b.cc',
  public_request_id: 'req-1',
  simplified_status: 'paid',
  paid_until: FUTURE,
  payment_link: '',
  is_brand_new: false,
}

let wrapper: VueWrapper | null = null

async function start(path = '/') {
  const router = makeRouter()
  await router.push(path)
  await router.isReady()
  wrapper = mount(App, { global: { plugins: [router] }, attachTo: document.body })
  await flush(30)
  return router
}

beforeEach(() => {
  resetPageState()
  resetProgress()
  resetUpdateCheck()
  resetRequiredUpdate()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  clearNotifications()
  setTransport(null)
  vi.restoreAllMocks()
})

describe('start-up', () => {
  it('with an install running loads no user and shows the progress', async () => {
    const bridge = useFakeBridge({ StartInstallIfNeeded: () => true })
    await start()
    expect(bridge.methods()).not.toContain('LoadUserData')
    expect(wrapper!.text()).toContain('Скачиваем')
    expect(wrapper!.text()).toContain('Загружено: 0%')

    bridge.emit('update_progress', 'copy', 37.5)
    await flush()
    expect(wrapper!.text()).toContain('Устанавливаем')
    expect(wrapper!.text()).toContain('Загружено: 37.5%')
    expect(wrapper!.find('.bar').attributes('style')).toContain('width: 37.5%')

    bridge.emit('install_error', 'copy failed')
    await flush()
    expect(wrapper!.text()).toContain('Ошибка установки')

    // The network comes back: the attempt runs again and the progress starts from 0 %.
    const before = bridge.argsOf('StartInstallIfNeeded').length
    window.dispatchEvent(new Event('online'))
    await flush()
    expect(bridge.argsOf('StartInstallIfNeeded').length).toBe(before + 1)
    expect(wrapper!.text()).not.toContain('Ошибка установки')
    expect(wrapper!.text()).toContain('Загружено: 0%')

    // "Повторить" runs the same attempt.
    bridge.emit('install_error', 'again')
    await flush()
    await wrapper!.find('.retry').trigger('click')
    await flush()
    expect(bridge.argsOf('StartInstallIfNeeded').length).toBe(before + 2)
  })

  it('a stored user moves from onboarding to the main screen', async () => {
    const bridge = useFakeBridge({
      StartInstallIfNeeded: () => false,
      LoadUserData: () => storedUser,
      GetAWGStatus: () => 'disconnected',
      GetConnections: () => [{ title: 'Стандарт', key_type: 'standard' }],
      GetRequest: () => ({ data: { request: { ...storedUser, user: { email: 'a@b.cc' } } } }),
    })
    const router = await start('/')
    expect(router.currentRoute.value.path).toBe('/dashboard')
    const m = bridge.methods()
    expect(m.indexOf('LoadUserData')).toBeGreaterThan(m.indexOf('StartInstallIfNeeded'))
    expect(m.indexOf('GetRequest')).toBeGreaterThan(m.indexOf('LoadUserData'))
    expect(wrapper!.text()).toContain('ПОДКЛЮЧИТЬСЯ')
    // One kind only: no selector.
    expect(wrapper!.find('.selector').exists()).toBe(false)
  })

  it('without a stored user stays put, also on the main screen opened directly', async () => {
    useFakeBridge({ StartInstallIfNeeded: () => false, LoadUserData: () => null })
    const router = await start('/')
    expect(router.currentRoute.value.path).toBe('/')
    expect(wrapper!.text()).toContain('VPN для любителей аниме, манги и хентая')
    wrapper!.unmount()
    const r2 = await start('/dashboard')
    expect(r2.currentRoute.value.path).toBe('/dashboard')
  })

  it('an expired stored user still reaches the main screen, which shows the blocked state', async () => {
    useFakeBridge({
      StartInstallIfNeeded: () => false,
      LoadUserData: () => ({ ...storedUser, paid_until: '2020-01-01T00:00:00Z' }),
      GetConnections: () => [],
    })
    const router = await start('/')
    expect(router.currentRoute.value.path).toBe('/dashboard')
    await flush(20)
    expect(wrapper!.find('.power').attributes('disabled')).toBeDefined()
    expect(wrapper!.find('.sheet').text()).toContain('Подписка истекла')
  })
})

describe('update check beside a first-run install', () => {
  it('a failed install still leaves the required update, which waits until the install is over', async () => {
    const bridge = useFakeBridge({ StartInstallIfNeeded: () => true, IsRequiredUpdate: () => true })
    await start()
    await vi.waitFor(() => expect(bridge.methods()).toContain('IsRequiredUpdate'), { timeout: 4000 })
    await flush()
    // Asked, but not shown over a running install.
    expect(useRequiredUpdate().state.visible).toBe(false)
    expect(wrapper!.find('.required-update').exists()).toBe(false)
    bridge.emit('install_error', 'copy failed')
    await flush()
    expect(wrapper!.find('.required-update').exists()).toBe(true)
    expect(wrapper!.text()).toContain('Обновите приложение')
  }, 10_000)
})

describe('modals hold the keyboard', () => {
  const tab = (shift = false) =>
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', shiftKey: shift, bubbles: true }))
  const esc = () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
  const inside = (sel: string) => !!document.activeElement?.closest(sel)

  it('the required update cannot be got round: the page behind is inert and focus stays on it', async () => {
    const bridge = useFakeBridge({
      StartInstallIfNeeded: () => false,
      LoadUserData: () => storedUser,
      GetAWGStatus: () => 'disconnected',
      GetConnections: () => [],
      IsRequiredUpdate: () => true,
      // Auto-connect is on: it must not connect behind the overlay either.
      GetSettingValue: (key: string) => (key === 'auto_connect' ? 'true' : ''),
      GetRequest: () => ({ data: { request: storedUser } }),
    })
    await start('/')
    await vi.waitFor(() => expect(wrapper!.find('.required-update').exists()).toBe(true), { timeout: 4000 })
    await flush()
    expect(wrapper!.find('.screen-area').attributes('inert')).toBeDefined()
    expect(inside('.required-update')).toBe(true)
    for (const shift of [false, true, false]) {
      tab(shift)
      expect(inside('.required-update')).toBe(true)
    }
    // Focus put behind it by any other way comes straight back.
    ;(wrapper!.find('.power').element as HTMLElement).focus()
    expect(inside('.required-update')).toBe(true)
    esc()
    await flush(20)
    expect(wrapper!.find('.required-update').exists()).toBe(true)
    expect(bridge.methods()).toContain('GetSettingValue')
    expect(bridge.methods()).not.toContain('ConnectAWG')
  }, 10_000)

  it('the sign-out confirmation takes the focus, keeps it, and Esc cancels it', async () => {
    const bridge = useFakeBridge({ StartInstallIfNeeded: () => false, LoadUserData: () => storedUser })
    await start('/profile')
    const opener = wrapper!.find('[aria-label="Выйти из аккаунта"]')
    ;(opener.element as HTMLElement).focus()
    await opener.trigger('click')
    await flush()
    expect(wrapper!.find('.card[role=dialog]').exists()).toBe(true)
    expect(inside('.card[role=dialog]')).toBe(true)
    tab()
    tab()
    expect(inside('.card[role=dialog]')).toBe(true)
    expect(wrapper!.find('.screen-area').attributes('inert')).toBeDefined()
    esc()
    await flush()
    expect(wrapper!.find('.card[role=dialog]').exists()).toBe(false)
    expect(bridge.methods()).not.toContain('ClearUserData')
    // The focus goes back where it was.
    expect(document.activeElement).toBe(opener.element)
  })

  it('the help sheet has a close button and closes on Esc', async () => {
    useFakeBridge({ StartInstallIfNeeded: () => false, IsInviteCodeOnLoginEnabled: () => false })
    await start('/login')
    await wrapper!.find('.help-link').trigger('click')
    await flush()
    expect(wrapper!.find('.popup').text()).toContain('Нужна помощь?')
    expect(inside('.popup')).toBe(true)
    expect(wrapper!.find('.popup [aria-label="Закрыть"]').exists()).toBe(true)
    esc()
    await flush()
    expect(wrapper!.find('.popup').exists()).toBe(false)
    await wrapper!.find('.help-link').trigger('click')
    await flush()
    await wrapper!.find('.popup [aria-label="Закрыть"]').trigger('click')
    await flush()
    expect(wrapper!.find('.popup').exists()).toBe(false)
  })
})

describe('title bar', () => {
  it('in a browser tab offers no window buttons that could do nothing', async () => {
    const socket = { readyState: 0, onopen: null, onmessage: null, onclose: null, send: () => {} }
    setTransport(new SocketTransport('ws://127.0.0.1:1/bridge', () => socket))
    const router = makeRouter()
    await router.push('/help')
    await router.isReady()
    wrapper = mount(App, { global: { plugins: [router] }, attachTo: document.body })
    await flush()
    expect(wrapper.find('.title-bar').exists()).toBe(true)
    expect(wrapper.find('[aria-label="Close"]').exists()).toBe(false)
    expect(wrapper.find('[aria-label="Hide"]').exists()).toBe(false)
  })

  it('shows the version and the device id tail, and hides and minimises through the shell', async () => {
    const bridge = useFakeBridge({
      StartInstallIfNeeded: () => false,
      GetAppVersion: () => 'V1.1.0.75',
      GenerateHWID: () => 'abcdef123456',
    })
    await start('/help')
    expect(wrapper!.find('.version').text()).toBe('v1.1.0.75 d: 3456')
    await wrapper!.find('[aria-label="Close"]').trigger('click')
    await flush()
    await wrapper!.find('[aria-label="Hide"]').trigger('click')
    await flush()
    const m = bridge.methods()
    expect(m.slice(m.indexOf('LogUI'))).toEqual(
      expect.arrayContaining(['LogUI', 'shell.WindowHide', 'shell.WindowMinimise']),
    )
    expect(bridge.argsOf('LogUI')).toEqual(expect.arrayContaining([['click close window'], ['click hide window']]))
    expect(wrapper!.find('[data-drag-region]').exists()).toBe(true)
  })
})
