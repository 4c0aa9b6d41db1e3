import { describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import { createVpnController, type VpnControllerDeps } from './vpnController'
import type { ServiceRequest, UserData, VPNState } from '../types'

const NOW = Date.parse('2027-03-01T12:00:00Z')
const FUTURE = '2027-04-01T00:00:00Z'
const PAST = '2027-02-01T00:00:00Z'

function setup(opts: { state?: VPNState; user?: Partial<UserData> | null; request?: Partial<ServiceRequest> | null } = {}) {
  const user: UserData | null =
    opts.user === null
      ? null
      : {
          email: 'a@b.cc',
          public_request_id: 'req-1',
          simplified_status: 'paid',
          paid_until: FUTURE,
          payment_link: '',
          is_brand_new: false,
          ...opts.user,
        }
  const request =
    opts.request === null ? null : ({ public_request_id: 'req-1', simplified_status: 'paid', paid_until: FUTURE, ...opts.request } as ServiceRequest)
  const log: string[] = []
  const warnings: string[] = []
  let silent = false
  const d = {
    state: ref<VPNState>(opts.state ?? 'disconnected'),
    selectedKeyType: ref('standard'),
    user: () => user,
    isSilentReconnecting: () => silent,
    now: () => NOW,
    GetAWGStatus: vi.fn(async () => 'disconnected'),
    GetRequest: vi.fn(async () => ({ data: { request } })),
    ConnectAWG: vi.fn(async () => {}),
    DisconnectAWG: vi.fn(async () => {}),
    LogUI: (t: string) => log.push(t),
    saveUser: vi.fn(async () => {}),
    loadUser: vi.fn(async () => undefined),
    warn: (m: string) => warnings.push(m),
    rightsMissing: vi.fn(),
  } satisfies VpnControllerDeps
  const c = createVpnController(d)
  return { c, d, log, warnings, setSilent: (v: boolean) => (silent = v) }
}

describe('status check', () => {
  it.each([
    ['disconnected', 'connected', 'connected'],
    ['error', 'connected', 'connected'],
    ['blocked', 'connected', 'connected'],
    ['connecting', 'disconnected', 'connecting'],
    ['error', 'disconnected', 'disconnected'],
    ['disconnecting', 'disconnected', 'disconnected'],
    ['blocked', 'disconnected', 'disconnected'],
    ['connected', 'connecting', 'connected'],
    ['connected', 'error', 'connected'],
  ] as const)('state %s + backend %s -> %s', async (from, backend, want) => {
    const { c, d } = setup({ state: from })
    d.GetAWGStatus.mockResolvedValue(backend)
    await c.statusCheck()
    expect(d.state.value).toBe(want)
  })

  it.each([
    ['expired', { paid_until: PAST }],
    ['empty date', { paid_until: '' }],
    ['invalid date', { paid_until: 'soon' }],
    ['blocked status', { simplified_status: 'blocked' }],
  ])('%s subscription sets blocked without asking the backend', async (_n, user) => {
    const { c, d } = setup({ state: 'connected', user })
    await c.statusCheck()
    expect(d.state.value).toBe('blocked')
    expect(d.GetAWGStatus).not.toHaveBeenCalled()
  })

  it('skips the check while a silent reconnect runs, and ignores poll failures', async () => {
    const { c, d, setSilent } = setup({ state: 'connected' })
    setSilent(true)
    await c.statusCheck()
    expect(d.GetAWGStatus).not.toHaveBeenCalled()
    setSilent(false)
    d.GetAWGStatus.mockRejectedValue(new Error('tunnel manager is not initialized'))
    await c.statusCheck()
    expect(d.state.value).toBe('connected')
  })
})

describe('power button', () => {
  it('connects with the fresh request and the selected kind', async () => {
    const { c, d, log } = setup()
    const p = c.pressPower()
    expect(d.state.value).toBe('connecting')
    await p
    expect(d.saveUser).toHaveBeenCalledTimes(1)
    expect(d.ConnectAWG).toHaveBeenCalledWith('req-1', 'standard')
    expect(d.state.value).toBe('connected')
    expect(log).toEqual(['click connect state=disconnected', 'connect success public_request_id=req-1'])
  })

  it.each([
    ['lapsed', { paid_until: PAST }],
    ['blocked', { simplified_status: 'blocked' }],
  ])('a %s request stops the connect', async (_n, request) => {
    const { c, d, log, warnings } = setup({ request })
    await c.pressPower()
    expect(d.ConnectAWG).not.toHaveBeenCalled()
    expect(d.state.value).toBe('disconnected')
    expect(warnings).toEqual(['Подписка неактивна'])
    expect(log[1]).toMatch(/^connect blocked status=\S+ paidUntil=/)
  })

  it('goes ahead when the request has no date, and without a request in the response', async () => {
    for (const request of [{ paid_until: '' }, null]) {
      const { c, d } = setup({ request })
      await c.pressPower()
      expect(d.ConnectAWG).toHaveBeenCalled()
      expect(d.state.value).toBe('connected')
    }
  })

  it('fails to error with the connect warning', async () => {
    const { c, d, log, warnings } = setup()
    d.ConnectAWG.mockRejectedValue(new Error('boom'))
    await c.pressPower()
    expect(d.state.value).toBe('error')
    expect(log).toContain('connect error boom')
    expect(warnings).toEqual(['Не удалось подключиться. Проверьте интернет-соединение.'])
  })

  it('fails without a request id', async () => {
    const { c, d, log } = setup({ user: { public_request_id: '' } })
    await c.pressPower()
    expect(d.GetRequest).not.toHaveBeenCalled()
    expect(d.state.value).toBe('error')
    expect(log).toContain('connect error User not authenticated or missing public_request_id')
  })

  it('disconnects from connected and connecting', async () => {
    for (const from of ['connected', 'connecting'] as const) {
      const { c, d, log } = setup({ state: from })
      const p = c.pressPower()
      expect(d.state.value).toBe('disconnecting')
      await p
      expect(d.state.value).toBe('disconnected')
      expect(log).toContain('disconnect success')
    }
  })

  it('a failed disconnect gives error and the warning', async () => {
    const { c, d, warnings, log } = setup({ state: 'connected' })
    d.DisconnectAWG.mockRejectedValue(new Error('nope'))
    await c.pressPower()
    expect(d.state.value).toBe('error')
    expect(log).toContain('disconnect error nope')
    expect(warnings).toEqual(['Не удалось отключиться от сервера.'])
  })

  it('from error disconnects quietly', async () => {
    const ok = setup({ state: 'error' })
    await ok.c.pressPower()
    expect(ok.d.state.value).toBe('disconnected')
    expect(ok.log).toContain('disconnect from error state success')
    const bad = setup({ state: 'error' })
    bad.d.DisconnectAWG.mockRejectedValue(new Error('x'))
    await bad.c.pressPower()
    expect(bad.d.state.value).toBe('error')
    expect(bad.warnings).toEqual([])
    expect(bad.log).toContain('disconnect from error state error x')
  })

  it('does nothing while disconnecting or blocked', async () => {
    for (const from of ['disconnecting', 'blocked'] as const) {
      const { c, d, log } = setup({ state: from })
      await c.pressPower()
      expect(d.state.value).toBe(from)
      expect(d.DisconnectAWG).not.toHaveBeenCalled()
      expect(d.ConnectAWG).not.toHaveBeenCalled()
      expect(log).toEqual([`click connect state=${from}`])
    }
  })
})

describe('choosing a connection kind', () => {
  it('while connected disconnects, selects and stays disconnected', async () => {
    const { c, d, log } = setup({ state: 'connected' })
    await c.selectKind('stealth')
    expect(d.DisconnectAWG).toHaveBeenCalledTimes(1)
    expect(d.selectedKeyType.value).toBe('stealth')
    expect(d.state.value).toBe('disconnected')
    expect(d.ConnectAWG).not.toHaveBeenCalled()
    expect(log).toEqual(['disconnect on tab switch'])
  })

  it('keeps the old kind when the disconnect fails', async () => {
    const { c, d, log } = setup({ state: 'connected' })
    d.DisconnectAWG.mockRejectedValue(new Error('busy'))
    await c.selectKind('stealth')
    expect(d.selectedKeyType.value).toBe('standard')
    expect(d.state.value).toBe('error')
    expect(log).toEqual(['disconnect on tab switch error busy'])
  })

  it('ignores the same kind and the disconnecting and blocked states', async () => {
    for (const [from, kind] of [['connected', 'standard'], ['disconnecting', 'x'], ['blocked', 'x']] as const) {
      const { c, d } = setup({ state: from })
      await c.selectKind(kind)
      expect(d.selectedKeyType.value).toBe('standard')
      expect(d.DisconnectAWG).not.toHaveBeenCalled()
    }
  })

  it('just selects while disconnected', async () => {
    const { c, d } = setup()
    await c.selectKind('stealth')
    expect(d.selectedKeyType.value).toBe('stealth')
    expect(d.DisconnectAWG).not.toHaveBeenCalled()
  })
})

it('server block reloads the user and sets blocked', async () => {
  const { c, d } = setup({ state: 'connected' })
  await c.serverBlocked()
  expect(d.loadUser).toHaveBeenCalled()
  expect(d.state.value).toBe('blocked')
  expect(d.DisconnectAWG).not.toHaveBeenCalled()
})

describe('what a failed connect says', () => {
  it.each([
    ['GetRequest', 'key_limit_exceeded', 'Достигнут лимит устройств. Напишите в поддержку.'],
    ['ConnectAWG', 'key_limit_exceeded', 'Достигнут лимит устройств. Напишите в поддержку.'],
    ['ConnectAWG', 'API Error [blocked]: Доступ заблокирован', 'Доступ заблокирован'],
    ['GetRequest', 'API error (status 500): Internal Server Error', 'Ошибка на стороне сервиса. Попробуйте позже.'],
    ['ConnectAWG', 'API error (status 503): busy', 'Сервис временно недоступен. Попробуйте позже.'],
    ['GetRequest', 'failed to execute request: Connection refused', 'Не удалось подключиться. Проверьте интернет-соединение.'],
    ['ConnectAWG', 'bridge connection closed', 'Не удалось подключиться. Проверьте интернет-соединение.'],
  ] as const)('%s failing with %j', async (step, text, want) => {
    const { c, d, warnings } = setup()
    d[step].mockRejectedValue(new Error(text))
    await c.pressPower()
    expect(d.state.value).toBe('error')
    expect(warnings).toEqual([want])
  })
})

describe('after a failure', () => {
  it('the first press after a failed connect clears it and connects again', async () => {
    const { c, d, log } = setup()
    d.ConnectAWG.mockRejectedValueOnce(new Error('timeout'))
    await c.pressPower()
    expect(d.state.value).toBe('error')
    await c.pressPower()
    expect(d.DisconnectAWG).toHaveBeenCalledTimes(1)
    expect(d.ConnectAWG).toHaveBeenCalledTimes(2)
    expect(d.state.value).toBe('connected')
    expect(log.slice(-3)).toEqual([
      'click connect state=error',
      'disconnect from error state success',
      'connect success public_request_id=req-1',
    ])
  })

  it('the press after a failed disconnect only disconnects', async () => {
    const { c, d } = setup({ state: 'connected' })
    d.DisconnectAWG.mockRejectedValueOnce(new Error('busy'))
    await c.pressPower()
    expect(d.state.value).toBe('error')
    await c.pressPower()
    expect(d.state.value).toBe('disconnected')
    expect(d.ConnectAWG).not.toHaveBeenCalled()
  })
})

describe('cancelling a connect', () => {
  function deferred<T>() {
    let resolve!: (v: T) => void
    let reject!: (e: Error) => void
    const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)))
    return { promise, resolve, reject }
  }

  it('while the service is asked: the tunnel is never started', async () => {
    const { c, d, warnings } = setup()
    const answer = deferred<any>()
    d.GetRequest.mockReturnValueOnce(answer.promise)
    const connecting = c.pressPower()
    expect(d.state.value).toBe('connecting')
    await c.pressPower()
    expect(d.state.value).toBe('disconnected')
    answer.resolve({ data: { request: null } })
    await connecting
    expect(d.ConnectAWG).not.toHaveBeenCalled()
    expect(d.state.value).toBe('disconnected')
    expect(warnings).toEqual([])
  })

  it('while the tunnel comes up: it is taken down again and the state stays disconnected', async () => {
    const { c, d } = setup()
    const up = deferred<void>()
    d.ConnectAWG.mockReturnValueOnce(up.promise)
    const connecting = c.pressPower()
    await vi.waitFor(() => expect(d.ConnectAWG).toHaveBeenCalled())
    await c.pressPower()
    up.resolve()
    await connecting
    expect(d.DisconnectAWG).toHaveBeenCalledTimes(2)
    expect(d.state.value).toBe('disconnected')
  })

  it('a cancelled connect that fails afterwards shows nothing', async () => {
    const { c, d, warnings } = setup()
    const up = deferred<void>()
    d.ConnectAWG.mockReturnValueOnce(up.promise)
    const connecting = c.pressPower()
    await vi.waitFor(() => expect(d.ConnectAWG).toHaveBeenCalled())
    await c.pressPower()
    up.reject(new Error('interrupted'))
    await connecting
    expect(d.state.value).toBe('disconnected')
    expect(warnings).toEqual([])
  })
})

describe('auto-connect and reconnect', () => {
  it.each([
    ['disconnected, signed in', {}, 'disconnected', true],
    ['already connected', {}, 'connected', false],
    ['blocked subscription', { user: { simplified_status: 'blocked' } }, 'disconnected', false],
    ['not signed in', { user: null }, 'disconnected', false],
  ] as const)('auto-connect when %s', async (_n, opts, from, connects) => {
    const { c, d } = setup({ ...(opts as any), state: from })
    await c.autoConnect()
    expect(d.ConnectAWG).toHaveBeenCalledTimes(connects ? 1 : 0)
  })

  it('a reconnect takes the tunnel down and up again with the current kind', async () => {
    const { c, d } = setup({ state: 'connected' })
    expect(await c.reconnect()).toBe(true)
    expect(d.DisconnectAWG).toHaveBeenCalledTimes(1)
    expect(d.ConnectAWG).toHaveBeenCalledWith('req-1', 'standard')
    expect(d.state.value).toBe('connected')
    const idle = setup()
    expect(await idle.c.reconnect()).toBe(false)
    expect(idle.d.DisconnectAWG).not.toHaveBeenCalled()
  })
})
