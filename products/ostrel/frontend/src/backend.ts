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

/** Whether the page is connected to the application (the browser shell's bridge socket). */
export type BridgeState = 'connecting' | 'open' | 'closed'

const bridgeStateListeners = new Set<(state: BridgeState) => void>()
let bridgeState: BridgeState = 'connecting'

function setBridgeState(state: BridgeState): void {
  if (state === bridgeState) return
  bridgeState = state
  for (const fn of [...bridgeStateListeners]) fn(state)
}

export function currentBridgeState(): BridgeState {
  return bridgeState
}

/** Calls `fn` on every change of the bridge state; gives the function that stops it. */
export function onBridgeState(fn: (state: BridgeState) => void): () => void {
  bridgeStateListeners.add(fn)
  return () => bridgeStateListeners.delete(fn)
}

/** What the socket transport needs of a WebSocket (tests hand in a fake). */
export interface SocketLike {
  readyState: number
  onopen: ((ev: any) => void) | null
  onmessage: ((ev: any) => void) | null
  onclose: ((ev: any) => void) | null
  send(text: string): void
}

const SOCKET_OPEN = 1

/**
 * Browser shell: one WebSocket, reopened when it drops. Calls made before it first opens wait
 * for it; while it is down they fail at once, as do those that were under way.
 */
export class SocketTransport implements Transport {
  private socket: SocketLike | null = null
  private queue: string[] = []
  private retryMs = 250

  constructor(
    private readonly url: string,
    private readonly makeSocket: (url: string) => SocketLike = (u) => new WebSocket(u),
    private readonly schedule: (fn: () => void, ms: number) => void = (fn, ms) => void setTimeout(fn, ms),
  ) {
    this.open()
  }

  private open(): void {
    const socket = this.makeSocket(this.url)
    this.socket = socket
    socket.onopen = () => {
      this.retryMs = 250
      setBridgeState('open')
      for (const text of this.queue.splice(0)) socket.send(text)
    }
    socket.onmessage = (ev) => receive(String(ev.data))
    socket.onclose = () => {
      this.socket = null
      setBridgeState('closed')
      // Nothing waits for a later connection: a call that ran minutes after the user gave up
      // on it (a connect, a sign-out) would be worse than one that failed.
      this.queue = []
      failPending('bridge connection closed')
      this.schedule(() => this.open(), this.retryMs)
      this.retryMs = Math.min(this.retryMs * 2, 2000)
    }
  }

  send(call: BridgeCall): void {
    const text = JSON.stringify(call)
    if (this.socket && this.socket.readyState === SOCKET_OPEN) this.socket.send(text)
    else if (bridgeState === 'closed') throw new Error('bridge connection closed')
    else this.queue.push(text)
  }
}

// The browser shell's secret comes once in the start address. It is kept for this tab only
// (session storage belongs to our own origin, port included, and survives a reload) and taken
// out of the visible address and history, so that neither a link, a bookmark nor another
// local server ever sees it. It is never put in a cookie: cookies go to every port of the host.
const SECRET_KEY = 'ostrel:bridgeSecret'

export function takeBridgeSecret(
  location: { search: string; hash: string; pathname: string },
  storage: Pick<Storage, 'getItem' | 'setItem'> | null,
  replaceURL: (url: string) => void,
): string {
  const params = new URLSearchParams(location.search)
  const fromURL = params.get('secret')
  if (fromURL === null) return storage?.getItem(SECRET_KEY) ?? ''
  try {
    storage?.setItem(SECRET_KEY, fromURL)
  } catch {
    // Without storage a reload needs the address with the secret again; nothing else changes.
  }
  params.delete('secret')
  const rest = params.toString()
  replaceURL(`${location.pathname}${rest ? `?${rest}` : ''}${location.hash}`)
  return fromURL
}

export function bridgeSocketURL(location: { protocol: string; host: string }, secret: string): string {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:'
  const query = secret ? `?secret=${encodeURIComponent(secret)}` : ''
  return `${scheme}//${location.host}/bridge${query}`
}

function sessionStore(): Storage | null {
  try {
    return window.sessionStorage
  } catch {
    return null
  }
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
    const secret = takeBridgeSecret(window.location, sessionStore(), (url) =>
      window.history.replaceState(window.history.state, '', url),
    )
    transport = new SocketTransport(bridgeSocketURL(window.location, secret))
  }
  return transport
}

/** The browser shell: the page is already in a browser and opens links itself. */
export function opensLinksItself(): boolean {
  return currentTransport() instanceof SocketTransport
}

// Where the browser shell takes the secret out of the address before anything else runs.
export function connectBridge(): void {
  currentTransport()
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
/**
 * Web, mail and Telegram links only, as the native shell allows, so that a link from the
 * configuration cannot start some other scheme's handler.
 */
export function isOpenableURL(url: string): boolean {
  const m = /^([A-Za-z][A-Za-z0-9+.-]*):(.*)$/s.exec(url ?? '')
  if (!m) return false
  const scheme = m[1].toLowerCase()
  if (scheme === 'http' || scheme === 'https') return m[2].startsWith('//') && m[2].length > 2
  if (scheme === 'mailto' || scheme === 'tg') return m[2].length > 0
  return false
}

/**
 * Opens a link outside the page; true when it opened. The native shell hands it to the system
 * browser; in the browser shell the page opens it in a new tab itself, cut off from this page.
 */
export async function BrowserOpenURL(url: string): Promise<boolean> {
  if (opensLinksItself()) {
    if (!isOpenableURL(url)) return false
    const tab = window.open(url, '_blank')
    if (!tab) return false
    try {
      tab.opener = null
    } catch {
      // Another origin may already own it; it then has no way back to us either.
    }
    return true
  }
  try {
    await call<void>('shell.BrowserOpenURL', url)
    return true
  } catch {
    return false
  }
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
