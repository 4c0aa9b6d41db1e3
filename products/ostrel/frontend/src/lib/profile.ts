import { isTrialStatus, parsePaidUntil } from './subscription'

/** Status label of the profile and whether the subscription counts as active. */
export function profileStatus(status: string, paidUntil: string | undefined, now: number) {
  const date = parsePaidUntil(paidUntil)
  const active = !isTrialStatus(status) && status !== 'blocked' && date !== null && date.getTime() > now
  let label: string
  if (status === 'trial') label = 'Пробный период'
  else if (status === 'trial_expired') label = 'Пробный период истёк'
  else if (status === 'blocked') label = 'Заблокирован'
  else label = active ? 'Premium' : 'Premium истёк'
  return { label, active }
}
