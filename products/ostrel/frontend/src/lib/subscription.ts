// One source for the subscription label of the main screen and the profile.

export function parsePaidUntil(text: string | null | undefined): Date | null {
  if (!text) return null
  const date = new Date(text)
  return Number.isNaN(date.getTime()) ? null : date
}

export function pluralRu(n: number, forms: [string, string, string]): string {
  const mod10 = n % 10
  const mod100 = n % 100
  if (mod10 === 1 && mod100 !== 11) return forms[0]
  if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14)) return forms[1]
  return forms[2]
}

export function formatRemaining(paidUntil: Date | null, now: Date | number, isTrial = false): string {
  const nowMs = typeof now === 'number' ? now : now.getTime()
  const ms = paidUntil ? paidUntil.getTime() - nowMs : 0
  if (ms <= 0) return isTrial ? 'Пробный период завершён' : 'Подписка истекла'
  const totalMinutes = Math.floor(ms / 60000)
  const days = Math.floor(totalMinutes / 1440)
  const hours = Math.floor(totalMinutes / 60)
  const minutes = totalMinutes % 60
  if (days >= 2) return `Осталось ${days} ${pluralRu(days, ['день', 'дня', 'дней'])}`
  if (hours > 0) return `Осталось ${hours} ${pluralRu(hours, ['час', 'часа', 'часов'])}`
  return `Осталось ${minutes} ${pluralRu(minutes, ['минута', 'минуты', 'минут'])}`
}

export function isTrialStatus(status: string | null | undefined): boolean {
  return status === 'trial' || status === 'trial_expired'
}

/** Expired: no valid end date, or one that is not later than now. */
export function isExpired(paidUntil: string | null | undefined, now: Date | number): boolean {
  const date = parsePaidUntil(paidUntil)
  const nowMs = typeof now === 'number' ? now : now.getTime()
  return !date || date.getTime() <= nowMs
}

const MONTHS_GENITIVE = [
  'января', 'февраля', 'марта', 'апреля', 'мая', 'июня',
  'июля', 'августа', 'сентября', 'октября', 'ноября', 'декабря',
]

/** Russian long form, e.g. "5 марта 2027 г.". */
export function formatDateRu(date: Date): string {
  return `${date.getDate()} ${MONTHS_GENITIVE[date.getMonth()]} ${date.getFullYear()} г.`
}
