import { afterEach, describe, expect, it, vi } from 'vitest'
import * as backend from './backend'
import {
  bridgeSocketURL,
  currentBridgeState,
  isOpenableURL,
  onBridgeState,
  receive,
  setTransport,
  SocketTransport,
  takeBridgeSecret,
  type BridgeCall,
} from './backend'

afterEach(() => setTransport(null))

describe('bridge', () => {
  it('sends positional calls and settles them by id, errors as their text', async () => {
    const sent: BridgeCall[] = []
    setTransport({ send: (c) => void sent.push(c) })
    const a = backend.CheckOTPCode('a@b.cc', '1234')
    const b = backend.GetAWGStatus()
    expect(sent.map((c) => [c.method, c.args])).toEqual([
      ['CheckOTPCode', ['a@b.cc', '1234']],
      ['GetAWGStatus', []],
    ])
    expect(sent[0].id).not.toBe(sent[1].id)
    // Answers may come out of order and as JSON text.
    receive(JSON.stringify({ id: sent[1].id, error: 'API client is not initialized' }))
    receive({ id: sent[0].id, result: { data: { request: null } } })
    await expect(a).resolves.toEqual({ data: { request: null } })
    const err = await b.catch((e: Error) => e)
    expect(err).toBeInstanceOf(Error)
    expect((err as Error).message).toBe('API client is not initialized')
  })

  it('passes the country code empty on connect and prefixes shell operations', () => {
    const sent: BridgeCall[] = []
    setTransport({ send: (c) => void sent.push(c) })
    backend.ConnectAWG('r1', 'standard').catch(() => {})
    void backend.BrowserOpenURL('https://example.com')
    void backend.WindowMinimise()
    void backend.WindowHide()
    expect(sent.map((c) => [c.method, c.args])).toEqual([
      ['ConnectAWG', ['r1', 'standard', '']],
      ['shell.BrowserOpenURL', ['https://example.com']],
      ['shell.WindowMinimise', []],
      ['shell.WindowHide', []],
    ])
  })

  it('delivers events with positional payloads; EventsOff removes every listener', () => {
    const a = vi.fn()
    const b = vi.fn()
    backend.EventsOn('update_progress', a)
    backend.EventsOn('update_progress', b)
    receive({ event: 'update_progress', args: ['download', 37.5] })
    expect(a).toHaveBeenCalledWith('download', 37.5)
    expect(b).toHaveBeenCalledWith('download', 37.5)
    backend.EventsOff('update_progress')
    receive({ event: 'update_progress', args: ['extract', 1] })
    expect(a).toHaveBeenCalledTimes(1)
  })

  it('ignores garbage and unknown ids', () => {
    expect(() => receive('not json')).not.toThrow()
    expect(() => receive({ id: 99999, result: 1 })).not.toThrow()
  })

  it('builds the socket address from the page address and the secret', () => {
    expect(bridgeSocketURL({ protocol: 'http:', host: '127.0.0.1:4711' }, 'a+b')).toBe(
      'ws://127.0.0.1:4711/bridge?secret=a%2Bb',
    )
    expect(bridgeSocketURL({ protocol: 'http:', host: '127.0.0.1:1' }, '')).toBe('ws://127.0.0.1:1/bridge')
  })
})

describe('the browser shell secret', () => {
  function memoryStorage(initial: Record<string, string> = {}) {
    const data = new Map(Object.entries(initial))
    return { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v), data }
  }

  it('is taken from the start address once and removed from it; a reload finds it in the tab', () => {
    const storage = memoryStorage()
    const replaced: string[] = []
    const first = takeBridgeSecret({ pathname: '/', search: '?secret=abc123&lang=ru', hash: '#/login' }, storage, (u) =>
      replaced.push(u),
    )
    expect(first).toBe('abc123')
    expect(replaced).toEqual(['/?lang=ru#/login'])
    // The reloaded page has a clean address.
    const again = takeBridgeSecret({ pathname: '/', search: '', hash: '#/dashboard' }, storage, (u) => replaced.push(u))
    expect(again).toBe('abc123')
    expect(replaced).toHaveLength(1)
    // A new start address (a new run) wins over the kept one.
    expect(takeBridgeSecret({ pathname: '/', search: '?secret=new', hash: '' }, storage, () => {})).toBe('new')
    expect(storage.data.get('ostrel:bridgeSecret')).toBe('new')
  })

  it('still works without storage; without any secret there is none', () => {
    const broken = {
      getItem: () => null,
      setItem: () => {
        throw new Error('quota')
      },
    }
    const replaced: string[] = []
    expect(takeBridgeSecret({ pathname: '/', search: '?secret=s', hash: '' }, broken, (u) => replaced.push(u))).toBe('s')
    expect(replaced).toEqual(['/'])
    expect(takeBridgeSecret({ pathname: '/', search: '', hash: '' }, null, () => {})).toBe('')
  })
})

describe('the socket transport', () => {
  class FakeSocket {
    readyState = 0
    sent: string[] = []
    onopen: ((ev: unknown) => void) | null = null
    onmessage: ((ev: { data: unknown }) => void) | null = null
    onclose: ((ev: unknown) => void) | null = null
    send(text: string) {
      this.sent.push(text)
    }
    open() {
      this.readyState = 1
      this.onopen?.({})
    }
    drop() {
      this.readyState = 3
      this.onclose?.({})
    }
  }

  it('reports a closed bridge, fails what waited, and recovers when the application answers again', async () => {
    const sockets: FakeSocket[] = []
    const retries: Array<() => void> = []
    const states: string[] = []
    const stop = onBridgeState((s) => states.push(s))
    const t = new SocketTransport(
      'ws://127.0.0.1:1/bridge?secret=x',
      () => {
        const s = new FakeSocket()
        sockets.push(s)
        return s
      },
      (fn) => void retries.push(fn),
    )
    setTransport(t)
    const early = backend.GetAppVersion()
    sockets[0].open()
    expect(states).toEqual(['open'])
    // Calls made before the socket opened go out once it has.
    expect(sockets[0].sent.map((m) => JSON.parse(m).method)).toEqual(['GetAppVersion'])
    const lost = early.catch((e: Error) => e.message)

    sockets[0].drop()
    expect(states).toEqual(['open', 'closed'])
    expect(currentBridgeState()).toBe('closed')
    await expect(lost).resolves.toBe('bridge connection closed')
    // While it is away calls fail at once and are never sent later; a failed retry keeps the
    // state closed.
    await expect(backend.ConnectAWG('r1', 'k')).rejects.toThrow('bridge connection closed')
    retries.shift()!()
    sockets[1].drop()
    expect(states).toEqual(['open', 'closed'])
    retries.shift()!()
    sockets[2].open()
    expect(states).toEqual(['open', 'closed', 'open'])
    expect(sockets[1].sent.concat(sockets[2].sent)).toEqual([])
    const status = backend.GetAWGStatus()
    const call = JSON.parse(sockets[2].sent[0])
    expect(call.method).toBe('GetAWGStatus')
    receive({ id: call.id, result: 'disconnected' })
    await expect(status).resolves.toBe('disconnected')
    stop()
  })
})

describe('links', () => {
  it.each([
    ['https://t.me/ostrel_support_bot', true],
    ['http://127.0.0.1:8787/support-chat?email=a', true],
    ['HTTPS://EXAMPLE.ORG', true],
    ['mailto:support@ostrel.example', true],
    ['tg://resolve?domain=ostrel', true],
    ['https://', false],
    ['https:example.org', false],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['data:text/html,<b>x</b>', false],
    ['ftp://example.org', false],
    ['mailto:', false],
    ['', false],
    ['/relative', false],
  ])('%s openable: %s', (url, ok) => {
    expect(isOpenableURL(url)).toBe(ok)
  })

  it('go to the shell and report whether they opened', async () => {
    const sent: BridgeCall[] = []
    setTransport({ send: (c) => void sent.push(c) })
    const ok = backend.BrowserOpenURL('https://example.com')
    const bad = backend.BrowserOpenURL('https://example.org')
    receive({ id: sent[0].id, result: null })
    receive({ id: sent[1].id, error: 'open https://example.org: Operation not supported' })
    await expect(ok).resolves.toBe(true)
    await expect(bad).resolves.toBe(false)
  })
})
