import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setTransport } from '../backend'
import { useFakeBridge } from '../testing/fakeTransport'
import { resetPageState } from './pageState'
import { clearUserStorage, loadUser, refreshRequest, saveUser, useUser } from './user'
import type { ServiceRequest } from '../types'

const request: ServiceRequest = {
  public_request_id: 'req-1',
  simplified_status: 'paid',
  paid_until: '2027-04-01T00:00:00Z',
  payment_link: 'https://pay',
  alias: null,
  is_brand_new: true,
  number_of_available_keys: 2,
  key_limit: 3,
  user: { email: 'a@b.cc' },
  auto_renewal: true,
}

beforeEach(() => {
  resetPageState()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  setTransport(null)
  vi.restoreAllMocks()
})

describe('user store', () => {
  it('loadUser takes a non-empty record and leaves the user alone otherwise', async () => {
    const { getUser, isAuthenticated } = useUser()
    let answer: unknown = null
    useFakeBridge({ LoadUserData: () => answer })
    expect(await loadUser()).toBeUndefined()
    expect(getUser.value).toBeUndefined()
    expect(isAuthenticated.value).toBe(false)
    answer = { email: 'a@b.cc', public_request_id: 'req-1' }
    expect(await loadUser()).toMatchObject({ public_request_id: 'req-1' })
    expect(isAuthenticated.value).toBe(true)
    useFakeBridge({
      LoadUserData: () => {
        throw new Error('storage is not initialized')
      },
    })
    expect(await loadUser()).toBeUndefined()
    expect(getUser.value?.public_request_id).toBe('req-1')
    expect(console.error).toHaveBeenCalledWith('Failed to load user data:', expect.any(Error))
  })

  it('saveUser stores first and only then replaces the page user', async () => {
    const { getUser } = useUser()
    const bridge = useFakeBridge({
      SaveUserData: () => {
        throw new Error('disk full')
      },
    })
    await expect(saveUser(request)).rejects.toThrow('disk full')
    expect(getUser.value).toBeUndefined()
    bridge.handlers.SaveUserData = () => null
    await saveUser(request)
    expect(bridge.argsOf('SaveUserData')[1]).toEqual([request])
    expect(getUser.value).toEqual({
      email: 'a@b.cc',
      public_request_id: 'req-1',
      simplified_status: 'paid',
      paid_until: '2027-04-01T00:00:00Z',
      payment_link: 'https://pay',
      is_brand_new: true,
      auto_renewal: true,
    })
  })

  it('clearUserStorage removes the user only when the backend cleared it', async () => {
    const { getUser } = useUser()
    const bridge = useFakeBridge({ SaveUserData: () => null, ClearUserData: () => { throw new Error('locked') } })
    await saveUser(request)
    await expect(clearUserStorage()).rejects.toThrow('locked')
    expect(getUser.value).toBeDefined()
    bridge.handlers.ClearUserData = () => null
    await clearUserStorage()
    expect(getUser.value).toBeUndefined()
  })

  it('refreshRequest needs a request id, saves a returned request and swallows failures', async () => {
    const bridge = useFakeBridge({
      SaveUserData: () => null,
      GetRequest: () => ({ data: { request: { ...request, simplified_status: 'blocked' } } }),
    })
    await refreshRequest()
    expect(bridge.methods()).toEqual([])
    await saveUser(request)
    await refreshRequest()
    expect(bridge.argsOf('GetRequest')).toEqual([['req-1']])
    expect(useUser().getUser.value?.simplified_status).toBe('blocked')
    bridge.handlers.GetRequest = () => {
      throw new Error('offline')
    }
    await expect(refreshRequest()).resolves.toBeUndefined()
    expect(useUser().getUser.value?.simplified_status).toBe('blocked')
  })
})
