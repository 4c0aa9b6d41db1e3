import type { UserData } from '../types'

/**
 * Where a screen sends the user, given the "user" entry (undefined = not yet known).
 * Returns null to stay.
 */
export function routeRuleTarget(path: string, user: UserData | null | undefined): string | null {
  if (user === undefined) return null
  const signedIn = user !== null
  switch (path) {
    case '/':
    case '/login':
      return signedIn ? '/dashboard' : null
    case '/dashboard':
    case '/profile':
      return signedIn ? null : '/login'
    default:
      return null
  }
}

/** Routes whose rule runs again whenever the page user changes ("/login" runs once on opening). */
export function ruleFollowsUser(path: string): boolean {
  return path === '/' || path === '/dashboard' || path === '/profile'
}
