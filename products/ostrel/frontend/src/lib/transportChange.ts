import * as backend from '../backend'
import { addNotification } from '../stores/notifications'
import { SELECTED_KEY_TYPE_KEY, VPN_STATE_KEY, useState } from '../stores/pageState'
import { currentUserEntry, loadUser, saveUser } from '../stores/user'
import type { VPNState } from '../types'
import { createVpnController } from './vpnController'

/** The setting that chooses the transport; the backend reads it at each connect. */
export const TRANSPORT_SETTING = 'vpn_type'

/**
 * Puts a new transport choice into effect. A running tunnel keeps its transport until the next
 * connect, so it is reconnected at once, and the user is told either way when the choice applies.
 */
export async function applyTransportChange(label: string): Promise<void> {
  const controller = createVpnController({
    state: useState<VPNState>(VPN_STATE_KEY, () => 'disconnected'),
    selectedKeyType: useState<string>(SELECTED_KEY_TYPE_KEY, () => ''),
    user: currentUserEntry,
    isSilentReconnecting: () => false,
    now: () => Date.now(),
    GetAWGStatus: backend.GetAWGStatus,
    GetRequest: backend.GetRequest,
    ConnectAWG: (id, keyType) => backend.ConnectAWG(id, keyType),
    DisconnectAWG: backend.DisconnectAWG,
    LogUI: backend.LogUI,
    saveUser,
    loadUser,
    warn: (message) => addNotification({ message, variant: 'warning' }),
    rightsMissing: () =>
      addNotification({ message: 'Нужны права на сеть: нажмите «ПОДКЛЮЧИТЬСЯ» на главном экране', variant: 'warning' }),
  })
  await controller.statusCheck()
  const state = useState<VPNState>(VPN_STATE_KEY, () => 'disconnected')
  if (state.value !== 'connected') {
    addNotification({ message: `Протокол ${label} будет использован при следующем подключении`, variant: 'neutral' })
    return
  }
  addNotification({ message: `Переподключаемся по протоколу ${label}…`, variant: 'neutral' })
  void backend.LogUI(`reconnect for transport ${label}`)
  await controller.reconnect()
  if (state.value === 'connected') addNotification({ message: `Подключено по протоколу ${label}`, variant: 'confirmation' })
}
