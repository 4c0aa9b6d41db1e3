// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import { RouterView } from 'vue-router'
import { makeRouter } from '../router'
import { setTransport } from '../backend'
import { flush, useFakeBridge } from '../testing/fakeTransport'
import { SELECTED_KEY_TYPE_KEY, USER_KEY, VPN_STATE_KEY, getEntry, resetPageState, setEntry } from '../stores/pageState'
import { clearNotifications, useNotifications } from '../stores/notifications'
import NotificationLayer from '../components/NotificationLayer.vue'

const FUTURE = new Date(Date.now() + 30 * 86_400_000).toISOString()
const user = {
  email: 'a@b.cc',
  public_request_id: 'req-1',
  simplified_status: 'paid',
  paid_until: FUTURE,
  payment_link: 'https://pay',
  is_brand_new: false,
}

// A screen plus the notification layer, without the start-up of the root.
const Shell = defineComponent(() => () => h('div', [h(RouterView), h(NotificationLayer)]))

let wrapper: VueWrapper | null = null
async function open(path: string) {
  const router = makeRouter()
  await router.push(path)
  await router.isReady()
  wrapper = mount(Shell, { global: { plugins: [router] }, attachTo: document.body })
  await flush(20)
  return { router, w: wrapper }
}

beforeEach(() => {
  resetPageState()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  clearNotifications()
  setTransport(null)
  vi.restoreAllMocks()
  vi.useRealTimers()
})

describe('sign-in', () => {
  it('sends the code once, moves on, filters and judges the code', async () => {
    let release!: () => void
    const bridge = useFakeBridge({
      IsInviteCodeOnLoginEnabled: () => false,
      GetOTPCode: () => new Promise<string>((r) => (release = () => r('ok'))),
    })
    const { w } = await open('/login')
    const primary = () => w.find('.actions .btn-primary')
    expect(primary().attributes('disabled')).toBeDefined()
    await w.find('input[type=email]').setValue('a@b.cc')
    expect(primary().text()).toBe('Отправить код')
    await primary().trigger('click')
    await w.find('form').trigger('submit')
    await flush()
    expect(primary().text()).toBe('Отправляем...')
    expect(bridge.argsOf('GetOTPCode')).toEqual([['a@b.cc', 'mobile_request', '']])
    release()
    await flush()
    expect(w.text()).toContain('Введите код')
    expect(w.find('.resend').text()).toBe('Отправить код повторно через 38 сек.')

    const code = w.find('input[inputmode=numeric]')
    // The code step opens ready for typing.
    await flush()
    expect(document.activeElement).toBe(code.element)
    await code.setValue('12a3')
    expect((code.element as HTMLInputElement).value).toBe('123')
    // Still typing: no judgement yet; leaving the field gives it.
    expect(w.text()).not.toContain('Код слишком короткий')
    await code.trigger('blur')
    expect(w.text()).toContain('Код слишком короткий. Длина кода минимум 4 символа')
    await code.setValue('12345')
    expect(w.text()).toContain('Код слишком длинный. Длина кода 4 символа')
    expect(primary().attributes('disabled')).toBeDefined()
  })

  it('a failed send stays on the e-mail step with a warning', async () => {
    useFakeBridge({
      GetOTPCode: () => {
        throw new Error('offline')
      },
    })
    const { w } = await open('/login')
    await w.find('input[type=email]').setValue('a@b.cc')
    await w.find('.actions .btn-primary').trigger('click')
    await flush()
    expect(w.text()).toContain('Введите ваш e-mail')
    expect(w.text()).toContain('Произошла ошибка. Проверьте e-mail и интернет-соединение.')
    expect(w.find('.resend').classes()).toContain('invisible')
  })

  it('passes the invite code when the field is offered', async () => {
    const bridge = useFakeBridge({ IsInviteCodeOnLoginEnabled: () => true, GetOTPCode: () => 'ok' })
    const { w } = await open('/login')
    expect(w.text()).toContain('Код приглашения можно не вводить')
    await w.find('input[placeholder="Код приглашения"]').setValue('FRIEND')
    await w.find('input[type=email]').setValue('a@b.cc')
    await w.find('.actions .btn-primary').trigger('click')
    await flush()
    expect(bridge.argsOf('GetOTPCode')).toEqual([['a@b.cc', 'mobile_request', 'FRIEND']])
  })

  it('a wrong code warns and keeps the code; a right one saves and opens the main screen', async () => {
    const bridge = useFakeBridge({
      GetOTPCode: () => 'ok',
      CheckOTPCode: (_e: string, code: string) => {
        if (code !== '1234') throw new Error('API Error [wrong_code]: no')
        return { data: { request: { ...user, user: { email: 'a@b.cc' } } } }
      },
      SaveUserData: () => null,
      GetAWGStatus: () => 'disconnected',
    })
    const { w, router } = await open('/login')
    await w.find('input[type=email]').setValue('a@b.cc')
    await w.find('.actions .btn-primary').trigger('click')
    await flush()
    await w.find('input[inputmode=numeric]').setValue('9999')
    await w.find('.actions .btn-primary').trigger('click')
    await flush()
    expect(w.text()).toContain('Неверный код с почты')
    expect((w.find('input[inputmode=numeric]').element as HTMLInputElement).value).toBe('9999')
    await w.find('input[inputmode=numeric]').setValue('1234')
    await w.find('.actions .btn-primary').trigger('click')
    await flush(20)
    expect(bridge.argsOf('SaveUserData')).toHaveLength(1)
    expect(router.currentRoute.value.path).toBe('/dashboard')
  })
})

describe('sign-in failures', () => {
  async function toCodeStep(check: () => unknown) {
    useFakeBridge({ GetOTPCode: () => 'ok', CheckOTPCode: check })
    const { w } = await open('/login')
    await w.find('input[type=email]').setValue('a@b.cc')
    await w.find('.actions .btn-primary').trigger('click')
    await flush()
    await w.find('input[inputmode=numeric]').setValue('1234')
    await w.find('.actions .btn-primary').trigger('click')
    await flush()
    return w
  }

  it.each([
    ['API Error [invalid_otp_code]: Неверный код', 'Неверный код с почты', true],
    ['API error (status 400): bad', 'Неверный код с почты', true],
    ['API Error [service_unavailable]: Сервис временно недоступен', 'Сервис временно недоступен', false],
    ['API error (status 503): busy', 'Сервис временно недоступен. Попробуйте позже.', false],
    ['API error (status 500): oops', 'Ошибка на стороне сервиса. Попробуйте позже.', false],
    ['failed to execute request: Could not resolve host', 'Не удалось проверить код. Проверьте интернет-соединение.', false],
  ])('a check failing with %j says %j', async (text, want, marked) => {
    const w = await toCodeStep(() => {
      throw new Error(text)
    })
    expect(w.text()).toContain(want)
    const field = w.find('input[inputmode=numeric]')
    expect(field.attributes('aria-invalid')).toBe(String(marked))
    expect(field.classes().includes('error')).toBe(marked)
    if (marked) {
      // Changing the code clears the mark.
      await field.setValue('1235')
      expect(field.attributes('aria-invalid')).toBe('false')
    }
  })

  it('a send refused by the service shows its message', async () => {
    useFakeBridge({ GetOTPCode: () => { throw new Error('API Error [too_many_requests]: Слишком частые запросы кода') } })
    const { w } = await open('/login')
    await w.find('input[type=email]').setValue('a@b.cc')
    await w.find('.actions .btn-primary').trigger('click')
    await flush()
    expect(w.text()).toContain('Слишком частые запросы кода')
    expect(w.text()).not.toContain('Проверьте e-mail и интернет-соединение')
  })

  it('judges the e-mail only after leaving the field', async () => {
    useFakeBridge({ GetOTPCode: () => 'ok' })
    const { w } = await open('/login')
    const email = w.find('input[type=email]')
    await email.setValue('a')
    expect(w.text()).not.toContain('Пожалуйста, введите правильный e-mail')
    await email.trigger('blur')
    expect(w.text()).toContain('Пожалуйста, введите правильный e-mail')
    await email.setValue('a@b.cc')
    expect(w.text()).not.toContain('Пожалуйста, введите правильный e-mail')
  })
})

describe('main screen', () => {
  it.each([
    ['on', 'true', 1],
    ['off', 'false', 0],
  ])('auto-connect %s connects once a session at most', async (_n, value, connects) => {
    setEntry(USER_KEY, user)
    let status = 'disconnected'
    const bridge = useFakeBridge({
      GetAWGStatus: () => status,
      GetConnections: () => [{ title: 'Стандарт', key_type: 'standard' }],
      GetSettingValue: (key: string) => (key === 'auto_connect' ? value : ''),
      GetRequest: () => ({ data: { request: { ...user, user: { email: 'a@b.cc' } } } }),
      ConnectAWG: () => {
        status = 'connected'
        return null
      },
      DisconnectAWG: () => {
        status = 'disconnected'
        return null
      },
    })
    const { w, router } = await open('/dashboard')
    await flush(10)
    expect(bridge.argsOf('ConnectAWG')).toHaveLength(connects)
    expect(getEntry(VPN_STATE_KEY)).toBe(connects ? 'connected' : 'disconnected')
    if (connects) expect(w.find('.state-line').text()).toBe('VPN включён')
    // The user turns it off; coming back to the screen does not connect again.
    if (connects) await w.find('.power').trigger('click')
    await flush()
    await router.push('/help')
    await flush()
    await router.push('/dashboard')
    await flush(20)
    expect(bridge.argsOf('ConnectAWG')).toHaveLength(connects)
  })

  it('while connecting shows the state and a cancel that stops the connect', async () => {
    setEntry(USER_KEY, user)
    let answer!: (v: unknown) => void
    const bridge = useFakeBridge({
      GetAWGStatus: () => 'disconnected',
      GetConnections: () => [],
      GetRequest: () => new Promise((r) => (answer = r)),
    })
    const { w } = await open('/dashboard')
    await w.find('.power').trigger('click')
    await flush()
    expect(w.find('.state-line').text()).toBe('Подключаемся…')
    await w.find('.cancel').trigger('click')
    await flush()
    answer({ data: { request: null } })
    await flush()
    expect(getEntry(VPN_STATE_KEY)).toBe('disconnected')
    expect(bridge.methods()).not.toContain('ConnectAWG')
    expect(w.find('.state-line').text()).toBe('VPN выключен')
  })

  it('a connect refused by the service shows its words; the next press tries again', async () => {
    setEntry(USER_KEY, user)
    let refuse = true
    const bridge = useFakeBridge({
      GetAWGStatus: () => 'disconnected',
      GetConnections: () => [],
      GetRequest: () => ({ data: { request: { ...user, user: { email: 'a@b.cc' } } } }),
      ConnectAWG: () => {
        if (refuse) throw new Error('key_limit_exceeded')
        return null
      },
    })
    const { w } = await open('/dashboard')
    await w.find('.power').trigger('click')
    await flush()
    expect(w.text()).toContain('Достигнут лимит устройств')
    expect(w.text()).not.toContain('Проверьте интернет-соединение')
    expect(w.find('.state-line').text()).toBe('Не удалось подключиться')
    refuse = false
    await w.find('.power').trigger('click')
    await flush()
    expect(bridge.argsOf('ConnectAWG')).toHaveLength(2)
    expect(getEntry(VPN_STATE_KEY)).toBe('connected')
  })

  it('replaces a selection no longer offered and switches kinds by disconnecting', async () => {
    setEntry(USER_KEY, user)
    setEntry(SELECTED_KEY_TYPE_KEY, 'gone')
    let status = 'connected'
    const bridge = useFakeBridge({
      GetAWGStatus: () => status,
      GetConnections: () => [
        { title: 'Стандарт', key_type: 'standard' },
        { title: '', key_type: 'stealth' },
      ],
      DisconnectAWG: () => {
        status = 'disconnected'
        return null
      },
      GetRequest: () => ({ data: { request: { ...user, user: { email: 'a@b.cc' } } } }),
      SaveUserData: () => null,
    })
    const { w } = await open('/dashboard')
    expect(getEntry(SELECTED_KEY_TYPE_KEY)).toBe('standard')
    const tabs = w.findAll('.selector-item')
    expect(tabs.map((t) => t.text())).toEqual(['Стандарт', 'stealth'])
    expect(getEntry(VPN_STATE_KEY)).toBe('connected')
    expect(w.text()).toContain('ОТКЛЮЧИТЬСЯ')
    await tabs[1].trigger('click')
    await flush()
    expect(bridge.argsOf('DisconnectAWG')).toHaveLength(1)
    expect(getEntry(SELECTED_KEY_TYPE_KEY)).toBe('stealth')
    expect(getEntry(VPN_STATE_KEY)).toBe('disconnected')
    expect(bridge.methods()).not.toContain('ConnectAWG')
  })

  it('polls every 2 s and stops when left', async () => {
    setEntry(USER_KEY, user)
    const bridge = useFakeBridge({ GetAWGStatus: () => 'disconnected', GetConnections: () => [] })
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const { router } = await open('/dashboard')
    const polls = () => bridge.argsOf('GetAWGStatus').length
    expect(polls()).toBe(1)
    vi.advanceTimersByTime(4000)
    await flush()
    expect(polls()).toBe(3)
    // A failing GetConnections skips the request refresh; an empty list still refreshes.
    expect(bridge.methods()).toContain('GetRequest')
    await router.push('/help')
    await flush()
    vi.advanceTimersByTime(6000)
    await flush()
    expect(polls()).toBe(3)
  })

  it('the server block reloads the user and disables the power button; dismissing the sheet lasts until reopening', async () => {
    setEntry(USER_KEY, user)
    const bridge = useFakeBridge({
      GetAWGStatus: () => 'connected',
      GetConnections: () => [],
      LoadUserData: () => ({ ...user, simplified_status: 'blocked' }),
    })
    const { w, router } = await open('/dashboard')
    bridge.emit('awg_blocked')
    await flush()
    expect(bridge.methods()).toContain('LoadUserData')
    expect(getEntry(VPN_STATE_KEY)).toBe('blocked')
    expect(w.find('.power').attributes('disabled')).toBeDefined()
    expect(w.find('.sheet').text()).toContain('Доступ ограничен')
    expect(w.find('.sheet').text()).toContain('Написать в поддержку')
    // No time left is counted for a blocked account.
    expect(w.find('.remaining').text()).toBe('Доступ ограничен')
    await w.find('.sheet-backdrop').trigger('click')
    await flush()
    expect(w.find('.sheet').exists()).toBe(false)
    expect(getEntry(VPN_STATE_KEY)).toBe('blocked')
    await router.push('/help')
    await flush()
    await router.push('/dashboard')
    await flush(20)
    expect(w.find('.sheet').exists()).toBe(true)
  })
})

describe('main screen, missing network rights', () => {
  const command = "sudo setcap cap_net_admin,cap_net_raw=ep '/home/u/.local/share/ostrel/ostrel'"
  it.each([
    ['rights missing', `tunnel_rights_missing: ${command}`, true],
    ['any other failure', 'received empty tunnel config', false],
  ])('%s', async (_n, error, rights) => {
    setEntry(USER_KEY, user)
    const bridge = useFakeBridge({
      GetAWGStatus: () => 'disconnected',
      GetConnections: () => [],
      GetRequest: () => ({ data: { request: { ...user, user: { email: 'a@b.cc' } } } }),
      SaveUserData: () => null,
      ConnectAWG: () => {
        throw new Error(error)
      },
      SetClipboardText: () => null,
    })
    const { w } = await open('/dashboard')
    await w.find('.power').trigger('click')
    await flush()
    expect(getEntry(VPN_STATE_KEY)).toBe('error')
    expect(bridge.argsOf('LogUI')).toContainEqual([`connect error ${error}`])
    const generic = 'Не удалось подключиться. Проверьте интернет-соединение.'
    if (!rights) {
      expect(w.text()).toContain(generic)
      expect(w.find('.rights').exists()).toBe(false)
      return
    }
    expect(w.text()).not.toContain(generic)
    const dialog = w.find('.rights')
    expect(dialog.text()).toContain('Нужны права на сеть')
    expect(dialog.text()).toContain('один раз')
    expect(dialog.find('.rights-command').text()).toBe(command)
    await dialog.findAll('button').find((b) => b.text() === 'Скопировать команду')!.trigger('click')
    await flush()
    expect(bridge.argsOf('SetClipboardText')).toEqual([[command]])
    expect(w.text()).toContain('Команда скопирована')
    await w.findAll('.rights button').find((b) => b.text() === 'Закрыть')!.trigger('click')
    await flush()
    expect(w.find('.rights').exists()).toBe(false)
  })
})

describe('profile', () => {
  it('sign-out asks, disconnects ignoring a failure, clears and opens sign-in', async () => {
    setEntry(USER_KEY, user)
    const bridge = useFakeBridge({
      GetRequest: () => null,
      GetTelegramChannelLink: () => '',
      DisconnectAWG: () => {
        throw new Error('not connected')
      },
      ClearUserData: () => null,
    })
    const { w, router } = await open('/profile')
    expect(w.text()).toContain('Premium')
    expect(w.text()).toContain('Управление подпиской')
    expect(w.text()).not.toContain('Telegram канал')
    await w.find('[aria-label="Выйти из аккаунта"]').trigger('click')
    await flush()
    const entry = useNotifications().blocking.value[0]
    expect(entry).toMatchObject({
      message: 'Уверены, что хотите выйти из аккаунта?',
      primaryLabel: 'Выйти',
      secondaryLabel: 'Отменить',
    })
    expect(entry.imageUrl).toBeTruthy()
    const primary = w.findAll('.card-buttons .btn-primary')
    await primary[0].trigger('click')
    await flush(20)
    expect(bridge.argsOf('LogUI')).toContainEqual(['disconnect on logout error not connected'])
    expect(bridge.methods()).toContain('ClearUserData')
    expect(getEntry(USER_KEY)).toBeUndefined()
    expect(router.currentRoute.value.path).toBe('/login')
  })

  it('a blocked account with a future date says it is blocked, not expired, and leads to support', async () => {
    setEntry(USER_KEY, { ...user, simplified_status: 'blocked' })
    useFakeBridge({ GetTelegramChannelLink: () => 'https://t.me/x' })
    const { w, router } = await open('/profile')
    expect(w.find('.status').text()).toBe('Заблокирован')
    expect(w.find('.card h2').text()).toBe('Доступ ограничен')
    expect(w.text()).not.toContain('Ваш Premium истёк')
    expect(w.text()).not.toContain('Продлите подписку')
    expect(w.text()).toContain('Telegram канал')
    await w.find('.card .btn-primary').trigger('click')
    await flush()
    expect(router.currentRoute.value.path).toBe('/support')
  })
})

describe('settings', () => {
  it('draws toggles by exact "true", hides selects without options and restores a failed change', async () => {
    const bridge = useFakeBridge({
      GetSettings: () => [
        { key: 'a', type: 'toggle', title: 'A', default_value: 'true' },
        { key: 'b', type: 'toggle', title: 'B', default_value: 'false' },
        { key: 'c', type: 'select', title: 'C', default_value: 'x' },
        { key: 'd', type: 'select', title: 'D', default_value: 'x', select_options: [{ label: 'X', value: 'x' }, { label: 'Y', value: 'y' }] },
        { key: 'e', type: 'slider', title: 'E', default_value: '1' },
      ],
      GetSettingValues: () => ({ b: 'TRUE' }),
      UpdateSetting: () => {
        throw new Error('invalid value')
      },
    })
    const { w } = await open('/settings')
    expect(w.findAll('.setting .title').map((t) => t.text())).toEqual(['A', 'B', 'D'])
    const switches = w.findAll('[role=switch]')
    expect(switches.map((s) => s.attributes('aria-checked'))).toEqual(['true', 'false'])
    expect(w.find('.option.active').text()).toBe('X')
    await switches[0].trigger('click')
    await flush()
    expect(bridge.argsOf('UpdateSetting')).toEqual([['a', 'false']])
    expect(w.findAll('[role=switch]')[0].attributes('aria-checked')).toBe('true')
    expect(bridge.argsOf('LogUI')).toContainEqual(['UpdateSetting a=false error invalid value'])
  })
})

describe('changing the protocol', () => {
  const transport = {
    key: 'vpn_type',
    type: 'select',
    title: 'Протокол',
    default_value: 'awg',
    select_options: [
      { label: 'AmneziaWG', value: 'awg' },
      { label: 'VLESS', value: 'vless' },
    ],
  }
  it.each([
    ['connected', 'Подключено по протоколу VLESS', 1],
    ['disconnected', 'Протокол VLESS будет использован при следующем подключении', 0],
  ])('while %s', async (status, notice, reconnects) => {
    setEntry(USER_KEY, user)
    setEntry(SELECTED_KEY_TYPE_KEY, 'standard')
    let now = status
    const bridge = useFakeBridge({
      GetSettings: () => [transport],
      GetSettingValues: () => ({}),
      GetAWGStatus: () => now,
      GetRequest: () => ({ data: { request: { ...user, user: { email: 'a@b.cc' } } } }),
      DisconnectAWG: () => {
        now = 'disconnected'
        return null
      },
      ConnectAWG: () => {
        now = 'connected'
        return null
      },
    })
    const { w } = await open('/settings')
    // The option already in use changes nothing.
    await w.findAll('.option')[0].trigger('click')
    await flush()
    expect(bridge.argsOf('GetAWGStatus')).toHaveLength(0)
    await w.findAll('.option')[1].trigger('click')
    await flush(20)
    expect(bridge.argsOf('UpdateSetting')).toContainEqual(['vpn_type', 'vless'])
    expect(bridge.argsOf('DisconnectAWG')).toHaveLength(reconnects)
    expect(bridge.argsOf('ConnectAWG')).toEqual(reconnects ? [['req-1', 'standard', '']] : [])
    expect(w.text()).toContain(notice)
    // The change went in before the reconnect, so the new connect uses it.
    const m = bridge.methods()
    if (reconnects) expect(m.lastIndexOf('UpdateSetting')).toBeLessThan(m.indexOf('ConnectAWG'))
  })
})

describe('settings, empty', () => {
  it.each([
    ['no settings', () => null, true],
    ['only settings the page cannot show', () => [{ key: 'x', type: 'slider', title: 'X', default_value: '1' }], true],
    [
      'a failed load',
      () => {
        throw new Error('storage is not initialized')
      },
      false,
    ],
  ])('%s: empty text %s', async (_what, settings, shown) => {
    useFakeBridge({ GetSettings: settings, GetSettingValues: () => ({}) })
    const { w } = await open('/settings')
    expect(w.text().includes('Здесь пока нечего настраивать.')).toBe(shown)
  })
})

describe('help', () => {
  it('an unreachable service leaves a message and a retry, not an empty screen', async () => {
    setEntry(USER_KEY, user)
    let reachable = false
    const bridge = useFakeBridge({
      GetFAQConfig: () => {
        if (!reachable) throw new Error('failed to execute request: Could not resolve host')
        return { main_description: 'Ответы на частые вопросы', topics: [] }
      },
      IsChangeServerEnabled: () => false,
    })
    const { w } = await open('/help')
    expect(w.find('[role=alert]').text()).toContain('Не удалось загрузить ответы на вопросы. Проверьте интернет-соединение.')
    reachable = true
    await w.find('[role=alert] button').trigger('click')
    await flush()
    expect(bridge.argsOf('GetFAQConfig')).toHaveLength(2)
    expect(w.find('[role=alert]').exists()).toBe(false)
    expect(w.text()).toContain('Ответы на частые вопросы')
  })

  it('makes no change-server check when the feature is off', async () => {
    setEntry(USER_KEY, user)
    const bridge = useFakeBridge({
      GetFAQConfig: () => ({ main_description: 'Ответы', topics: [{ id: 't', title: 'Тема', questions: [{ id: 'q', title: 'Вопрос?', text: 'Ответ', link: null }] }] }),
      IsChangeServerEnabled: () => false,
    })
    const { w } = await open('/help')
    expect(bridge.methods()).not.toContain('CheckChangeServer')
    expect(w.text()).not.toContain('Сменить сервер')
    expect(w.text()).not.toContain('Ответ\n')
    await w.find('.question').trigger('click')
    expect(w.find('.answer').text()).toBe('Ответ')
  })

  it('offers the change with the selected kind and the stored country, and maps the error code', async () => {
    setEntry(USER_KEY, user)
    setEntry(SELECTED_KEY_TYPE_KEY, 'stealth')
    const bridge = useFakeBridge({
      GetFAQConfig: () => ({ main_description: '' }),
      IsChangeServerEnabled: () => true,
      LoadPreferences: () => ({ selected_iso_country_code: 'NL' }),
      CheckChangeServer: () => ({ data: { is_change_server_available: true } }),
      ChangeServer: () => {
        throw new Error('API Error [no_active_key]: ')
      },
    })
    const { w } = await open('/help')
    expect(bridge.argsOf('CheckChangeServer')).toEqual([['req-1', 'stealth', 'NL']])
    await w.find('.footer .btn-primary').trigger('click')
    await w.find('.popup .btn-primary').trigger('click')
    await flush()
    expect(bridge.argsOf('ChangeServer')).toEqual([['req-1', 'stealth', 'NL']])
    expect(w.find('.popup').text()).toContain('Не удалось сменить сервер')
    expect(w.find('.popup').text()).toContain('Активный ключ не найден.')
  })
})

describe('help popup and support', () => {
  it('opens the chat with the query, copies a non-empty support e-mail only', async () => {
    setEntry(USER_KEY, user)
    let email = ''
    const bridge = useFakeBridge({
      GetSystemInfo: () => ({ public_request_id: 'req-1', device_id: 'dev', client_ip: '1.2.3.4', server_ip: '' }),
      GetSupportChatURL: () => 'https://chat.example',
      GetSupportEmail: () => email,
      SetClipboardText: () => null,
    })
    const HelpPopup = (await import('../components/HelpPopup.vue')).default
    const { helpPopupOpen } = await import('../stores/helpPopup')
    helpPopupOpen.value = true
    const w = mount(HelpPopup, { attachTo: document.body })
    const button = (label: string) => w.findAll('button').find((b) => b.text() === label)!
    await button('Написать на почту').trigger('click')
    await flush()
    expect(bridge.methods()).not.toContain('SetClipboardText')
    expect(w.text()).not.toContain('Почта скопирована в буфер обмена')
    email = 'help@example.com'
    await button('Написать на почту').trigger('click')
    await flush()
    expect(bridge.argsOf('SetClipboardText')).toEqual([['help@example.com']])
    expect(w.text()).toContain('Почта скопирована в буфер обмена')
    // The copied address is shown, not only put on the clipboard.
    expect(w.find('.copied.address').text()).toBe('help@example.com')
    await button('Открыть чат поддержки').trigger('click')
    await flush()
    expect(bridge.argsOf('shell.BrowserOpenURL')).toEqual([
      ['https://chat.example?email=a%40b.cc&deviceId=dev&clientIp=1.2.3.4&serverIp='],
    ])
    expect(helpPopupOpen.value).toBe(false)
    w.unmount()
  })

  it('stays open when a link did not open', async () => {
    const bridge = useFakeBridge({
      GetSupportLink: () => 'https://t.me/support',
      'shell.BrowserOpenURL': () => {
        throw new Error('open https://t.me/support: Operation not supported')
      },
    })
    const HelpPopup = (await import('../components/HelpPopup.vue')).default
    const { helpPopupOpen } = await import('../stores/helpPopup')
    helpPopupOpen.value = true
    const w = mount(HelpPopup, { attachTo: document.body })
    await w.findAll('button').find((b) => b.text() === 'Написать в телеграм')!.trigger('click')
    await flush()
    expect(bridge.argsOf('shell.BrowserOpenURL')).toEqual([['https://t.me/support']])
    expect(helpPopupOpen.value).toBe(true)
    w.unmount()
    helpPopupOpen.value = false
  })

  it('copies the support information, and warns when it cannot', async () => {
    let fail = false
    const bridge = useFakeBridge({
      GetSystemInfo: () => ({ public_request_id: 'req-1', device_id: 'dev' }),
      GenerateSupportInfo: (...a: string[]) => a.join('|'),
      SetClipboardText: () => {
        if (fail) throw new Error('no clipboard')
        return null
      },
    })
    const { w } = await open('/support')
    await w.findAll('button').find((b) => b.text() === 'Скопировать информацию')!.trigger('click')
    await flush()
    expect(bridge.argsOf('GenerateSupportInfo')).toEqual([['req-1', 'dev', '', '']])
    expect(bridge.argsOf('SetClipboardText')).toEqual([['req-1|dev||']])
    expect(w.text()).toContain('Информация скопирована')
    fail = true
    await w.findAll('button').find((b) => b.text() === 'Скопировать информацию')!.trigger('click')
    await flush()
    expect(w.text()).toContain('Не удалось скопировать информацию')
    expect(bridge.argsOf('LogUI')).toContainEqual(['copy support info error no clipboard'])
  })
})

describe('blocking notifications', () => {
  it('the primary button starts the action and closes at once; the secondary only closes', async () => {
    const { w } = await open('/help')
    const action = vi.fn(() => new Promise(() => {}))
    const n = useNotifications()
    n.add({ message: 'Доступна новая версия', mode: 'blocking', callback: action })
    await flush()
    expect(w.find('.card-buttons .btn-primary').text()).toBe('Продолжить')
    expect(w.find('.card-buttons .btn-secondary').text()).toBe('Отменить')
    await w.find('.card-buttons .btn-primary').trigger('click')
    expect(action).toHaveBeenCalledTimes(1)
    expect(n.notifications).toHaveLength(0)
    n.add({ message: 'x', mode: 'blocking', callback: action })
    await flush()
    await w.find('.backdrop').trigger('click')
    expect(n.notifications).toHaveLength(1)
    await w.find('.card-buttons .btn-secondary').trigger('click')
    expect(n.notifications).toHaveLength(0)
    expect(action).toHaveBeenCalledTimes(1)
  })
})
