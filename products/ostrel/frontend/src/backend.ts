// The only module that talks to the backend. Both shells carry the same JSON messages:
//   call:   {id, method, args}
//   answer: {id, result} | {id, error}
//   event:  {event, args}
// The native shell takes calls through a WebKit message handler and answers by calling
// window.__ostrelBridgeReceive; the browser shell exchanges them over a WebSocket.

import type {
  AppConnection,
  ChangeServerResponse,
  CheckChangeServerResponse,
  ConnectOptions,
  DefaultResponse,
  FAQConfig,
  Country,
  GetOTPCodeResponse,
  Preferences,
  ServiceRequest,
  Setting,
  UpdateInfo,
  UserData,
  AWGConfig,
} from './types'

export interface BridgeCall {
  id: number
  method: string
  args: unknown[]
}

export interface BridgeMessage {
  id?: number
  result?: unknown
  error?: string
  event?: string
  args?: unknown[]
}

/** Something that carries calls to a backend and hands its messages to `receive`. */
export interface Transport {
  send(call: BridgeCall): void
}

type Handler = (...args: any[]) => void

interface Pending {
  resolve: (value: any) => void
  reject: (reason: Error) => void
}

declare global {
  interface Window {
    __ostrelBridgeReceive?: (message: BridgeMessage | string) => void
    webkit?: { messageHandlers?: { ostrel?: { postMessage(message: string): void } } }
  }
}

const pending = new Map<number, Pending>()
const listeners = new Map<string, Handler[]>()
let nextId = 1
let transport: Transport | null = null

async function writeClipboard(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text)
    return
  } catch {
    // Without the asynchronous clipboard (focus, permission), fall back to a selection copy.
  }
  const area = document.createElement('textarea')
  area.value = text
  area.setAttribute('readonly', '')
  area.style.position = 'fixed'
  area.style.opacity = '0'
  document.body.appendChild(area)
  area.select()
  try {
    document.execCommand('copy')
  } finally {
    area.remove()
  }
}

/** Delivers one message from the backend (an answer or an event). */
export function receive(raw: BridgeMessage | string): void {
  let message: BridgeMessage
  try {
    message = typeof raw === 'string' ? JSON.parse(raw) : raw
  } catch {
    return
  }
  if (!message || typeof message !== 'object') return
  if (typeof message.event === 'string') {
    const args = Array.isArray(message.args) ? message.args : []
    if (message.event === 'shell.clipboard') {
      // The browser shell hands clipboard text to the page that shows it.
      void writeClipboard(String(args[0] ?? ''))
      return
    }
    for (const handler of [...(listeners.get(message.event) ?? [])]) {
      try {
        handler(...args)
      } catch (err) {
        console.error('event handler failed:', message.event, err)
      }
    }
    return
  }
  if (typeof message.id !== 'number') return
  const call = pending.get(message.id)
  if (!call) return
  pending.delete(message.id)
  if (message.error !== undefined && message.error !== null) call.reject(new Error(String(message.error)))
  else call.resolve(message.result === undefined ? null : message.result)
}

/** Fails every call still waiting for an answer (the connection to the backend is gone). */
function failPending(text: string): void {
  for (const [id, call] of pending) {
    pending.delete(id)
    call.reject(new Error(text))
  }
}

class NativeTransport implements Transport {
  send(call: BridgeCall): void {
    window.webkit!.messageHandlers!.ostrel!.postMessage(JSON.stringify(call))
  }
}

/** Browser shell: one WebSocket, reopened when it drops; calls wait in a queue while it is closed. */
class SocketTransport implements Transport {
  private socket: WebSocket | null = null
  private queue: string[] = []
  private retryMs = 250

  constructor(private readonly url: string) {
    this.open()
  }

  private open(): void {
    const socket = new WebSocket(this.url)
    this.socket = socket
    socket.onopen = () => {
      this.retryMs = 250
      for (const text of this.queue.splice(0)) socket.send(text)
    }
    socket.onmessage = (ev) => receive(String(ev.data))
    socket.onclose = () => {
      this.socket = null
      failPending('bridge connection closed')
      setTimeout(() => this.open(), this.retryMs)
      this.retryMs = Math.min(this.retryMs * 2, 5000)
    }
  }

  send(call: BridgeCall): void {
    const text = JSON.stringify(call)
    if (this.socket && this.socket.readyState === WebSocket.OPEN) this.socket.send(text)
    else this.queue.push(text)
  }
}

export function bridgeSocketURL(location: { protocol: string; host: string; search: string }): string {
  const secret = new URLSearchParams(location.search).get('secret') ?? ''
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:'
  const query = secret ? `?secret=${encodeURIComponent(secret)}` : ''
  return `${scheme}//${location.host}/bridge${query}`
}

/** Replaces the transport (the dev fake backend and tests use this). */
export function setTransport(t: Transport | null): void {
  transport = t
}

function currentTransport(): Transport {
  if (transport) return transport
  if (typeof window !== 'undefined' && window.webkit?.messageHandlers?.ostrel) {
    transport = new NativeTransport()
  } else {
    transport = new SocketTransport(bridgeSocketURL(window.location))
  }
  return transport
}

if (typeof window !== 'undefined') window.__ostrelBridgeReceive = receive

function call<T>(method: string, ...args: unknown[]): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const id = nextId++
    pending.set(id, { resolve, reject })
    try {
      currentTransport().send({ id, method, args })
    } catch (err) {
      pending.delete(id)
      reject(err instanceof Error ? err : new Error(String(err)))
    }
  })
}

// ---- events ----

export function EventsOn(name: string, handler: Handler): void {
  const list = listeners.get(name) ?? []
  list.push(handler)
  listeners.set(name, list)
}

/** Removes every listener of the name. */
export function EventsOff(name: string): void {
  listeners.delete(name)
}

// ---- shell operations ----

// Window operations have no failure the page could show.
export const WindowMinimise = () => call<void>('shell.WindowMinimise').catch(() => {})
export const WindowHide = () => call<void>('shell.WindowHide').catch(() => {})
export const WindowStartDrag = () => call<void>('shell.WindowStartDrag').catch(() => {})
export function BrowserOpenURL(url: string): void {
  // The page never waits for the browser; a failure has nowhere to go.
  call<void>('shell.BrowserOpenURL', url).catch(() => {})
}

// ---- bound methods of the application object ----

export const ApplyRequiredUpdate = () => call<string>('ApplyRequiredUpdate')
export const ApplyUpdate = () => call<string>('ApplyUpdate')
export const ChangeServer = (id: string, keyType: string, iso: string) =>
  call<ChangeServerResponse>('ChangeServer', id, keyType, iso)
export const CheckChangeServer = (id: string, keyType: string, iso: string) =>
  call<CheckChangeServerResponse>('CheckChangeServer', id, keyType, iso)
export const CheckForUpdate = () => call<string>('CheckForUpdate')
export const CheckOTPCode = (email: string, code: string) => call<DefaultResponse>('CheckOTPCode', email, code)
export const ClearUserData = () => call<void>('ClearUserData')
// The page offers no country choice: the country code goes over empty.
export const ConnectAWG = (id: string, keyType: string, iso = '') => call<void>('ConnectAWG', id, keyType, iso)
export const ConnectAWGWithOptions = (id: string, keyType: string, iso: string, options: ConnectOptions) =>
  call<void>('ConnectAWGWithOptions', id, keyType, iso, options)
export const DisconnectAWG = () => call<void>('DisconnectAWG')
export const DownloadAWGKey = (id: string, iso: string, forceUpdateDevice: boolean) =>
  call<AWGConfig>('DownloadAWGKey', id, iso, forceUpdateDevice)
export const ForceBindPublicRequest = (id: string) => call<DefaultResponse>('ForceBindPublicRequest', id)
export const GenerateHWID = () => call<string>('GenerateHWID')
export const GenerateSupportInfo = (id: string, deviceId: string, clientIp: string, serverIp: string) =>
  call<string>('GenerateSupportInfo', id, deviceId, clientIp, serverIp)
export const GetAWGStatus = () => call<string>('GetAWGStatus')
export const GetAppVersion = () => call<string>('GetAppVersion')
export const GetAvailableUpdateText = (lang: string) => call<string>('GetAvailableUpdateText', lang)
export const GetConfigRefreshIntervalMinutes = () => call<number>('GetConfigRefreshIntervalMinutes')
export const GetConnections = () => call<AppConnection[] | null>('GetConnections')
export const GetCountries = () => call<Country[] | null>('GetCountries')
export const GetFAQConfig = () => call<FAQConfig | null>('GetFAQConfig')
export const GetOTPCode = (email: string, reason: string, referralCode: string) =>
  call<GetOTPCodeResponse>('GetOTPCode', email, reason, referralCode)
export const GetProfileBotLink = () => call<string>('GetProfileBotLink')
export const GetRequest = (id: string) => call<DefaultResponse | null>('GetRequest', id)
export const GetRequiredUpdateText = (lang: string) => call<string>('GetRequiredUpdateText', lang)
export const GetSettingValue = (key: string) => call<string>('GetSettingValue', key)
export const GetSettingValues = () => call<Record<string, string> | null>('GetSettingValues')
export const GetSettings = () => call<Setting[] | null>('GetSettings')
export const GetSupportChatURL = () => call<string>('GetSupportChatURL')
export const GetSupportEmail = () => call<string>('GetSupportEmail')
export const GetSupportLink = () => call<string>('GetSupportLink')
export const GetSystemInfo = () => call<Record<string, string> | null>('GetSystemInfo')
export const GetTelegramChannelLink = () => call<string>('GetTelegramChannelLink')
export const GetUpdateInfo = () => call<UpdateInfo>('GetUpdateInfo')
export const IsAWGConnected = () => call<boolean>('IsAWGConnected')
export const IsBackgroundConfigRefreshEnabled = () => call<boolean>('IsBackgroundConfigRefreshEnabled')
export const IsChangeServerEnabled = () => call<boolean>('IsChangeServerEnabled')
export const IsInviteCodeOnLoginEnabled = () => call<boolean>('IsInviteCodeOnLoginEnabled')
export const IsRequiredUpdate = () => call<boolean>('IsRequiredUpdate')
export const LoadPreferences = () => call<Preferences | null>('LoadPreferences')
export const LoadUserData = () => call<UserData | null>('LoadUserData')
export function LogUI(message: string): Promise<void> {
  return call<void>('LogUI', message).catch(() => {})
}
export const LoginWithVPNKey = (key: string) => call<DefaultResponse>('LoginWithVPNKey', key)
export const SavePreferences = (prefs: Preferences) => call<void>('SavePreferences', prefs)
export const SaveUserData = (request: ServiceRequest) => call<void>('SaveUserData', request)
export const SetClipboardText = (text: string) => call<void>('SetClipboardText', text)
export const StartInstallIfNeeded = () => call<boolean>('StartInstallIfNeeded')
export const UpdateSetting = (key: string, value: string) => call<void>('UpdateSetting', key, value)
