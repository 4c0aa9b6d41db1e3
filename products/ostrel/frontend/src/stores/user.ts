import { computed } from 'vue'
import { ClearUserData, GetRequest, LoadUserData, SaveUserData } from '../backend'
import type { ServiceRequest, UserData } from '../types'
import { USER_KEY, getEntry, hasEntry, removeEntry, setEntry } from './pageState'

export function userDataFromRequest(request: ServiceRequest): UserData {
  const user: UserData = {
    email: request.user?.email ?? '',
    public_request_id: request.public_request_id ?? '',
    simplified_status: request.simplified_status ?? '',
    paid_until: request.paid_until ?? '',
    payment_link: request.payment_link ?? '',
    is_brand_new: !!request.is_brand_new,
  }
  if (request.alias !== undefined && request.alias !== null) user.alias = request.alias
  if (request.auto_renewal !== undefined && request.auto_renewal !== null) user.auto_renewal = request.auto_renewal
  return user
}

/** Current "user" entry: undefined while not yet known. */
export function currentUserEntry(): UserData | null | undefined {
  return hasEntry(USER_KEY) ? getEntry<UserData | null>(USER_KEY) : undefined
}

export async function loadUser(): Promise<UserData | undefined> {
  try {
    const data = await LoadUserData()
    if (data && typeof data === 'object' && Object.keys(data).length > 0) {
      setEntry(USER_KEY, data)
      return data
    }
  } catch (err) {
    console.error('Failed to load user data:', err)
  }
  return undefined
}

export async function saveUser(request: ServiceRequest): Promise<void> {
  try {
    await SaveUserData(request)
  } catch (err) {
    console.error('Failed to save user data:', err)
    throw err
  }
  setEntry(USER_KEY, userDataFromRequest(request))
}

export async function clearUserStorage(): Promise<void> {
  try {
    await ClearUserData()
  } catch (err) {
    console.error('Failed to clear user data:', err)
    throw err
  }
  removeEntry(USER_KEY)
}

export async function refreshRequest(): Promise<void> {
  const id = currentUserEntry()?.public_request_id
  if (!id) return
  try {
    const response = await GetRequest(id)
    const request = response?.data?.request
    if (request) await saveUser(request)
  } catch (err) {
    console.error('Failed to refresh request:', err)
  }
}

export function useUser() {
  const getUser = computed(() => currentUserEntry())
  const isAuthenticated = computed(() => getUser.value !== undefined && getUser.value !== null)
  return { getUser, isAuthenticated, loadUser, saveUser, clearUserStorage, refreshRequest }
}
