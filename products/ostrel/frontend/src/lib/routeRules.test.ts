import { describe, expect, it } from 'vitest'
import { routeRuleTarget, ruleFollowsUser } from './routeRules'
import type { UserData } from '../types'

const user: UserData = {
  email: 'a@b.cc',
  public_request_id: 'r1',
  simplified_status: 'paid',
  paid_until: '2000-01-01T00:00:00Z',
  payment_link: '',
  is_brand_new: false,
}

describe('route rules', () => {
  it.each([
    ['/', undefined, null],
    ['/', null, null],
    ['/', user, '/dashboard'],
    ['/login', user, '/dashboard'],
    ['/login', undefined, null],
    ['/dashboard', undefined, null],
    ['/dashboard', null, '/login'],
    ['/dashboard', user, null],
    ['/profile', null, '/login'],
    ['/profile', user, null],
    ['/help', null, null],
    ['/support', null, null],
    ['/settings', null, null],
  ] as const)('%s with %j -> %s', (path, entry, want) => {
    expect(routeRuleTarget(path, entry as UserData | null | undefined)).toBe(want)
  })

  it('re-runs on user changes only for onboarding, dashboard and profile', () => {
    expect(['/', '/login', '/dashboard', '/profile', '/help'].filter(ruleFollowsUser)).toEqual([
      '/',
      '/dashboard',
      '/profile',
    ])
  })
})
