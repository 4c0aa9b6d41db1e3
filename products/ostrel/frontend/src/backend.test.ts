import { afterEach, describe, expect, it, vi } from 'vitest'
import * as backend from './backend'
import { bridgeSocketURL, receive, setTransport, type BridgeCall } from './backend'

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
    void backend.ConnectAWG('r1', 'standard')
    backend.BrowserOpenURL('https://example.com')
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

  it('builds the socket address from the page address and its secret', () => {
    expect(bridgeSocketURL({ protocol: 'http:', host: '127.0.0.1:4711', search: '?secret=a%2Bb' })).toBe(
      'ws://127.0.0.1:4711/bridge?secret=a%2Bb',
    )
    expect(bridgeSocketURL({ protocol: 'http:', host: '127.0.0.1:1', search: '' })).toBe('ws://127.0.0.1:1/bridge')
  })
})
