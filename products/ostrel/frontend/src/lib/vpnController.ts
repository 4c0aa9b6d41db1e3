import type { Ref } from 'vue'
import type { DefaultResponse, ServiceRequest, UserData, VPNState } from '../types'
import { failureMessage } from './serviceError'
import { isExpired, parsePaidUntil } from './subscription'

export interface VpnControllerDeps {
  state: Ref<VPNState>
  selectedKeyType: Ref<string>
  user: () => UserData | null | undefined
  isSilentReconnecting: () => boolean
  now: () => number
  GetAWGStatus: () => Promise<string>
  GetRequest: (id: string) => Promise<DefaultResponse | null>
  ConnectAWG: (id: string, keyType: string) => Promise<void>
  DisconnectAWG: () => Promise<void>
  LogUI: (text: string) => unknown
  saveUser: (request: ServiceRequest) => Promise<void>
  loadUser: () => Promise<unknown>
  warn: (message: string) => void
  /** Shows the one command that gives the program its network rights. */
  rightsMissing: (command: string) => void
}

/** How the backend marks a connect refused for want of network rights; the command follows. */
export const TUNNEL_RIGHTS_PREFIX = 'tunnel_rights_missing: '

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err)
}

/** The warning for a connect that failed without an answer of the service. */
export const CONNECT_FAILED = 'Не удалось подключиться. Проверьте интернет-соединение.'

/** The main screen's connection state machine, free of any view. */
export function createVpnController(d: VpnControllerDeps) {
  const { state } = d
  // Each connect attempt has its number; a cancel moves it on, so that the steps of a
  // cancelled attempt that are still under way change nothing when they finish.
  let attempt = 0
  // What the "error" state stands for: a press after a failed connect tries the connect again.
  let failedConnect = false
  // Read through a call: the state changes across awaits, which type narrowing cannot see.
  const current = (): VPNState => state.value

  function subscriptionBlocked(): boolean {
    const user = d.user()
    if (!user) return false
    return isExpired(user.paid_until, d.now()) || user.simplified_status === 'blocked'
  }

  async function statusCheck(): Promise<void> {
    if (subscriptionBlocked()) {
      state.value = 'blocked'
      return
    }
    if (d.isSilentReconnecting()) return
    let status: string
    try {
      status = await d.GetAWGStatus()
    } catch {
      return
    }
    if (status === 'connected') state.value = 'connected'
    else if (status === 'disconnected' && state.value !== 'connecting') state.value = 'disconnected'
  }

  async function connect(): Promise<void> {
    const mine = ++attempt
    state.value = 'connecting'
    try {
      const id = d.user()?.public_request_id
      if (!id) throw new Error('User not authenticated or missing public_request_id')
      const response = await d.GetRequest(id)
      if (mine !== attempt) return
      const request = response?.data?.request
      if (request) {
        await d.saveUser(request)
        const paidUntil = parsePaidUntil(request.paid_until)
        // An empty or unreadable date does not stop the connect here.
        const lapsed = paidUntil !== null && paidUntil.getTime() <= d.now()
        if (lapsed || request.simplified_status === 'blocked') {
          state.value = 'disconnected'
          d.LogUI(`connect blocked status=${request.simplified_status} paidUntil=${request.paid_until}`)
          d.warn('Подписка неактивна')
          return
        }
      }
      if (mine !== attempt) return
      await d.ConnectAWG(id, d.selectedKeyType.value)
      if (mine !== attempt) {
        // Cancelled while the tunnel came up: the cancel's disconnect may have run first.
        d.LogUI('connect cancelled')
        await d.DisconnectAWG().catch(() => {})
        return
      }
      d.LogUI(`connect success public_request_id=${id}`)
      state.value = 'connected'
    } catch (err) {
      if (mine !== attempt) return
      const text = errorText(err)
      d.LogUI(`connect error ${text}`)
      state.value = 'error'
      failedConnect = true
      if (text.startsWith(TUNNEL_RIGHTS_PREFIX)) d.rightsMissing(text.slice(TUNNEL_RIGHTS_PREFIX.length))
      else d.warn(failureMessage(err, CONNECT_FAILED))
    }
  }

  async function disconnect(): Promise<void> {
    attempt++
    state.value = 'disconnecting'
    try {
      await d.DisconnectAWG()
      d.LogUI('disconnect success')
      state.value = 'disconnected'
    } catch (err) {
      d.LogUI(`disconnect error ${errorText(err)}`)
      state.value = 'error'
      failedConnect = false
      d.warn('Не удалось отключиться от сервера.')
    }
  }

  async function disconnectFromError(): Promise<void> {
    try {
      await d.DisconnectAWG()
      d.LogUI('disconnect from error state success')
      state.value = 'disconnected'
    } catch (err) {
      d.LogUI(`disconnect from error state error ${errorText(err)}`)
    }
  }

  async function pressPower(): Promise<void> {
    d.LogUI(`click connect state=${state.value}`)
    switch (state.value) {
      case 'disconnected':
        return connect()
      case 'connected':
      case 'connecting':
        return disconnect()
      case 'error':
        // The press means "try again": clear what the failure left, then connect at once,
        // rather than waiting for the status poll to show the button as disconnected.
        {
          const retry = failedConnect
          failedConnect = false
          await disconnectFromError()
          if (retry && current() === 'disconnected') return connect()
        }
        return
      default:
        return
    }
  }

  async function selectKind(keyType: string): Promise<void> {
    if (keyType === d.selectedKeyType.value) return
    if (state.value === 'disconnecting' || state.value === 'blocked') return
    if (state.value === 'connected' || state.value === 'connecting') {
      attempt++
      state.value = 'disconnecting'
      try {
        await d.DisconnectAWG()
        d.LogUI('disconnect on tab switch')
        state.value = 'disconnected'
      } catch (err) {
        d.LogUI(`disconnect on tab switch error ${errorText(err)}`)
        state.value = 'error'
        failedConnect = false
        return
      }
    }
    d.selectedKeyType.value = keyType
  }

  async function serverBlocked(): Promise<void> {
    await d.loadUser()
    state.value = 'blocked'
  }

  /** Connects at start when the user asked for it; only from a settled disconnected state. */
  async function autoConnect(): Promise<void> {
    if (state.value !== 'disconnected' || subscriptionBlocked() || !d.user()?.public_request_id) return
    d.LogUI('auto connect at start')
    return connect()
  }

  /** Puts a new transport choice into effect: reconnects when a tunnel is up. */
  async function reconnect(): Promise<boolean> {
    if (state.value !== 'connected') return false
    await disconnect()
    if (current() !== 'disconnected') return false
    await connect()
    return true
  }

  return { statusCheck, pressPower, selectKind, serverBlocked, autoConnect, reconnect }
}
