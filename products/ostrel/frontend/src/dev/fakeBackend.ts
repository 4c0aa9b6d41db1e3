// Development-only stand-in for the backend, so every screen can be looked at in a plain browser.
// Enabled by `?fake=1` on the dev server or by a `--mode fake` build. Scenario switches come from
// the query string (see `installFakeBackend`). Never part of a production build.

import { receive, setTransport, type BridgeCall } from '../backend'
import type { ServiceRequest } from '../types'

const DAY = 86_400_000

function requestFor(kind: string, email: string): ServiceRequest | null {
  const now = Date.now()
  const base = {
    public_request_id: 'req-7f3a91c2',
    payment_link: 'https://example.com/pay',
    is_brand_new: false,
    user: { email },
  }
  switch (kind) {
    case 'none':
      return null
    case 'trial':
      return { ...base, simplified_status: 'trial', paid_until: new Date(now + 5 * DAY + 3600_000).toISOString() }
    case 'trial_expired':
      return { ...base, simplified_status: 'trial_expired', paid_until: new Date(now - DAY).toISOString() }
    case 'expired':
      return { ...base, simplified_status: 'paid', paid_until: new Date(now - 2 * DAY).toISOString() }
    case 'blocked':
      return { ...base, simplified_status: 'blocked', paid_until: new Date(now + 20 * DAY).toISOString() }
    case 'hours':
      return { ...base, simplified_status: 'paid', paid_until: new Date(now + 47 * 3600_000 + 59 * 60_000 + 30_000).toISOString() }
    default:
      return { ...base, simplified_status: 'paid', paid_until: new Date(now + 21 * DAY + 3600_000).toISOString() }
  }
}

function userData(r: ServiceRequest | null) {
  if (!r) return null
  return {
    email: r.user?.email ?? '',
    public_request_id: r.public_request_id,
    simplified_status: r.simplified_status,
    paid_until: r.paid_until,
    payment_link: r.payment_link,
    is_brand_new: r.is_brand_new,
  }
}

export function installFakeBackend(q: URLSearchParams): void {
  const flag = (name: string) => q.get(name) === '1'
  const delay = Number(q.get('delay') ?? '150')
  const userKind = q.get('user') ?? 'paid'
  let stored = requestFor(userKind, 'anime.fan@example.com')
  let status = q.get('status') ?? 'disconnected'
  let installing = flag('install')
  const connections = [
    { title: 'Стандарт', key_type: 'standard', relative_path: 'client-api/v1/download-awg-key' },
    { title: 'Обход блокировок', key_type: 'stealth', relative_path: 'client-api/v1/download-awg-key' },
    { title: '', key_type: 'gaming', relative_path: 'client-api/v1/download-awg-key' },
  ].slice(0, Number(q.get('conns') ?? '2'))
  const values: Record<string, string> = { vpn_type: 'awg' }

  const emit = (event: string, ...args: unknown[]) => receive({ event, args })

  const handlers: Record<string, (...args: any[]) => unknown> = {
    StartInstallIfNeeded: () => {
      if (!installing) return false
      installing = flag('installloop')
      setTimeout(() => emit('update_progress', 'copy', 37.5), 300)
      if (flag('installfail')) setTimeout(() => emit('install_error', 'copy failed'), 600)
      return true
    },
    LoadUserData: () => userData(stored),
    SaveUserData: (r: ServiceRequest) => {
      stored = r
      return null
    },
    ClearUserData: () => {
      stored = null
      return null
    },
    GetRequest: () => ({ data: { request: stored } }),
    GetAppVersion: () => '1.1.0.75',
    GenerateHWID: () => '5d0c6f0e-2a41-4a7e-9a53-6f1b8c2e9d47',
    LogUI: (text: string) => {
      console.log('[ui]', text)
      return null
    },
    IsInviteCodeOnLoginEnabled: () => flag('invite'),
    GetOTPCode: () => {
      if (flag('otpfail')) throw new Error('failed to execute request')
      return { data: 'ok' }
    },
    CheckOTPCode: (email: string, code: string) => {
      if (code !== '1234') throw new Error('API Error [invalid_code]: wrong code')
      stored = requestFor(userKind === 'none' ? 'trial' : userKind, email)
      return { data: { request: stored } }
    },
    GetAWGStatus: () => status,
    GetConnections: () => connections,
    ConnectAWG: () => {
      if (flag('connectfail')) throw new Error('failed to download config')
      status = 'connected'
      return null
    },
    DisconnectAWG: () => {
      status = 'disconnected'
      return null
    },
    GetTelegramChannelLink: () => 'https://t.me/example',
    GetSettings: () => [
      { key: 'vpn_type', type: 'select', title: 'Протокол', description: 'Способ подключения к серверу', default_value: 'awg',
        select_options: [{ label: 'AmneziaWG', value: 'awg' }, { label: 'VLESS', value: 'vless' }] },
      { key: 'autostart', type: 'toggle', title: 'Автозапуск', description: 'Запускать вместе с системой', default_value: 'true' },
      { key: 'kill_switch', type: 'toggle', title: 'Блокировать без VPN', default_value: 'false' },
    ],
    GetSettingValues: () => values,
    UpdateSetting: (key: string, value: string) => {
      if (flag('settingfail')) throw new Error('invalid value')
      values[key] = value
      return null
    },
    GetFAQConfig: () => ({
      main_description: 'Собрали ответы на самые частые вопросы.\nЕсли не нашли свой — напишите нам.',
      topics: [
        { id: 't1', title: 'Подключение', questions: [
          { id: 'q1', title: 'VPN не подключается', type: 'text', text: 'Проверьте интернет-соединение.\nПопробуйте сменить тип подключения.', link: 'https://example.com/help/connect' },
          { id: 'q2', title: 'Низкая скорость', type: 'text', text: 'Смените сервер на странице помощи.', link: null },
        ] },
        { id: 't2', title: 'Оплата', questions: [
          { id: 'q3', title: 'Как продлить подписку?', type: 'text', text: 'Откройте профиль и нажмите «Управление подпиской».', link: null },
        ] },
      ],
    }),
    IsChangeServerEnabled: () => !q.has('changeserver') || flag('changeserver'),
    LoadPreferences: () => ({ selected_iso_country_code: 'NL' }),
    CheckChangeServer: () => ({ data: { is_change_server_available: true } }),
    ChangeServer: () => {
      const code = q.get('changefail')
      if (code) throw new Error(`API Error [${code}]: limit`)
      status = 'disconnected'
      return { data: { success: true } }
    },
    GetSystemInfo: () => ({ public_request_id: stored?.public_request_id ?? '', device_id: 'dev-1', client_ip: '203.0.113.7', server_ip: '198.51.100.2' }),
    GenerateSupportInfo: (...a: string[]) => a.join('\n'),
    SetClipboardText: () => null,
    GetSupportChatURL: () => 'https://example.com/chat',
    GetSupportLink: () => 'https://t.me/example_support',
    GetSupportEmail: () => 'support@example.com',
    IsRequiredUpdate: () => flag('required'),
    GetRequiredUpdateText: () => '',
    ApplyRequiredUpdate: () => applyUpdate(),
    CheckForUpdate: () => (flag('update') ? '1.2.0.0' : ''),
    GetAvailableUpdateText: () => '',
    ApplyUpdate: () => applyUpdate(),
  }

  async function applyUpdate() {
    for (const [stage, pct] of [['download', 0], ['download', 37.5], ['download', 100], ['extract', 50]] as const) {
      emit('update_progress', stage, pct)
      await new Promise((r) => setTimeout(r, 300))
    }
    if (flag('applyfail')) throw new Error('download failed')
    return '1.2.0.0'
  }

  setTransport({
    send(call: BridgeCall) {
      setTimeout(() => {
        const handler = call.method.startsWith('shell.') ? () => null : handlers[call.method]
        if (!handler) {
          receive({ id: call.id, error: `unknown method ${call.method}` })
          return
        }
        Promise.resolve()
          .then(() => handler(...call.args))
          .then(
            (result) => receive(JSON.parse(JSON.stringify({ id: call.id, result: result ?? null }))),
            (err: Error) => receive({ id: call.id, error: err.message }),
          )
      }, delay)
    },
  })
  ;(window as unknown as { __fake: unknown }).__fake = {
    emit,
    setStatus: (s: string) => (status = s),
  }
}
