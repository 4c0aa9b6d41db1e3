// The page's VLESS flow in the namespace rig: the user picks VLESS as the protocol on the
// settings screen and presses the power button; the client's traffic then reaches the
// simulator through the rig's VLESS server (Debian's v2ray in the service namespace), which
// logs the account's connection. connect-rig.sh runs it with E2E_RIG_FLOW=vless-connect.

import { readFileSync } from 'node:fs'
import { RIG_CLIENT_IP, RIG_SIM_URL, callerAddress } from './harness.mjs'

// The protocol choice as the product configuration offers it to the page (added when the
// simulator's own configuration lacks it).
const VPN_TYPE_SETTING = {
  key: 'vpn_type',
  type: 'select',
  title: 'Протокол',
  description: 'Способ подключения',
  default_value: 'awg',
  select_options: [
    { label: 'AmneziaWG', value: 'awg' },
    { label: 'VLESS', value: 'vless' },
  ],
}

// The rig's v2ray reaches the simulator from inside the service namespace, whose own address
// (the AmneziaWG end's) the simulator then sees.
const VIA_VLESS_SERVER = '198.18.0.1'

export async function vlessConnect(w, { button, see, until, check, hashIs, simulatorSees, TUNNEL_WAIT }) {
  const accessLog = process.env.OSTREL_E2E_V2RAY_LOG
  check(accessLog, 'the rig names no v2ray access log (OSTREL_E2E_V2RAY_LOG)')

  const cfg = await (await fetch(`${RIG_SIM_URL}/ostrel/desktop/config.json`)).json()
  check(cfg.connections?.[0]?.relative_path_vless, 'the simulator offers no VLESS path')
  if (!cfg.settings?.some((s) => s.key === 'vpn_type')) {
    cfg.settings = [...(cfg.settings ?? []), VPN_TYPE_SETTING]
    await w.sim.admin('document', { product: 'ostrel', kind: 'config', body: JSON.stringify(cfg) })
  }

  const email = 'vless@example.com'
  const p = await w.openApp()
  check((await callerAddress(RIG_SIM_URL)) === RIG_CLIENT_IP, 'the client does not reach the simulator directly')
  await w.signIn(email)

  await p.getByRole('link', { name: 'Профиль' }).click()
  await p.getByText('Настройки', { exact: true }).first().click()
  await hashIs(p, '#/settings')
  await see(p, 'Протокол')
  await p.locator('button.option', { hasText: 'VLESS' }).click()
  await until('the VLESS choice to be stored', async () => w.app.readJSON('preferences.json')?.setting_values?.vpn_type === 'vless')
  await w.shot('settings-vless')
  await p.evaluate(() => (location.hash = '#/dashboard'))
  await hashIs(p, '#/dashboard')

  const failed = p.getByText('Не удалось подключиться. Проверьте интернет-соединение.', { exact: true }).first()
  await button(p, 'ПОДКЛЮЧИТЬСЯ').click()
  await button(p, 'ОТКЛЮЧИТЬСЯ').or(failed).waitFor({ timeout: TUNNEL_WAIT })
  check(!(await failed.isVisible()), 'the page reports "Не удалось подключиться" after the power button')
  await simulatorSees(VIA_VLESS_SERVER, `the simulator to see the client through the VLESS server (${VIA_VLESS_SERVER})`)
  const userdata = w.app.readJSON('userdata.json')
  const log = readFileSync(accessLog, 'utf8')
  check(
    log.includes(`${VIA_VLESS_SERVER}:8787`) && log.includes(`email: ${userdata?.public_request_id}`),
    `the VLESS server did not log the account's connection:\n${log.slice(-800)}`,
  )
  await w.shot('dashboard-connected-vless')
  await p.waitForTimeout(2500) // a status poll must keep the connected state
  check(await button(p, 'ОТКЛЮЧИТЬСЯ').isVisible(), 'a status poll took the connected state back')

  await button(p, 'ОТКЛЮЧИТЬСЯ').click()
  await button(p, 'ПОДКЛЮЧИТЬСЯ').waitFor({ timeout: TUNNEL_WAIT })
  await simulatorSees(RIG_CLIENT_IP, `the simulator to see the client as ${RIG_CLIENT_IP} again`)
  await w.shot('dashboard-disconnected')
}
