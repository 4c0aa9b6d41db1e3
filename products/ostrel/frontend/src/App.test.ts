// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import App from './App.vue'
import { makeRouter } from './router'
import { setTransport } from './backend'
import { flush, useFakeBridge } from './testing/fakeTransport'
import { resetPageState } from './stores/pageState'
import { clearNotifications } from './stores/notifications'
import { resetProgress } from './stores/updateProgress'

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
    expect(bridge.methods()).not.toContain('IsRequiredUpdate')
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

describe('title bar', () => {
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
