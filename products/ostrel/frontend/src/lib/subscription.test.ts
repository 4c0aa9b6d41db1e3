import { describe, expect, it } from 'vitest'
import { formatDateRu, formatRemaining, isExpired, parsePaidUntil, pluralRu } from './subscription'

const NOW = Date.parse('2027-03-01T12:00:00Z')
const MIN = 60_000
const HOUR = 60 * MIN
const at = (ms: number) => new Date(NOW + ms)

describe('pluralRu', () => {
  const forms: [string, string, string] = ['день', 'дня', 'дней']
  it.each([
    [1, 'день'], [21, 'день'], [101, 'день'],
    [2, 'дня'], [3, 'дня'], [4, 'дня'], [22, 'дня'], [104, 'дня'],
    [0, 'дней'], [5, 'дней'], [11, 'дней'], [12, 'дней'], [13, 'дней'], [14, 'дней'],
    [111, 'дней'], [112, 'дней'], [25, 'дней'],
  ])('%i -> %s', (n, want) => {
    expect(pluralRu(n, forms)).toBe(want)
  })
})

describe('formatRemaining', () => {
  it.each([
    ['47 h 59 min', at(47 * HOUR + 59 * MIN), false, 'Осталось 47 часов'],
    ['exactly 48 h', at(48 * HOUR), false, 'Осталось 2 дня'],
    ['59 s', at(59_000), false, 'Осталось 0 минут'],
    ['21 days', at(21 * 24 * HOUR), false, 'Осталось 21 день'],
    ['exactly 1 h', at(HOUR), false, 'Осталось 1 час'],
    ['25 h counts total hours', at(25 * HOUR + 30 * MIN), false, 'Осталось 25 часов'],
    ['1 min', at(MIN + 1), false, 'Осталось 1 минута'],
    ['past, trial', at(-MIN), true, 'Пробный период завершён'],
    ['past, paid', at(-MIN), false, 'Подписка истекла'],
    ['now exactly', at(0), false, 'Подписка истекла'],
    ['no date, trial', null, true, 'Пробный период завершён'],
    ['no date', null, false, 'Подписка истекла'],
  ])('%s', (_name, paidUntil, trial, want) => {
    expect(formatRemaining(paidUntil, NOW, trial)).toBe(want)
  })
})

describe('parsePaidUntil and isExpired', () => {
  it('reads date-times and refuses empty or invalid text', () => {
    expect(parsePaidUntil('2027-03-05T10:00:00Z')?.toISOString()).toBe('2027-03-05T10:00:00.000Z')
    expect(parsePaidUntil('')).toBeNull()
    expect(parsePaidUntil(undefined)).toBeNull()
    expect(parsePaidUntil('not a date')).toBeNull()
  })
  it.each([
    ['', true],
    ['garbage', true],
    ['2027-03-01T12:00:00Z', true],
    ['2027-03-01T12:00:01Z', false],
  ])('%j expired=%s', (paid, want) => {
    expect(isExpired(paid, NOW)).toBe(want)
  })
  it('formats the Russian long date', () => {
    expect(formatDateRu(new Date(2027, 2, 5))).toBe('5 марта 2027 г.')
  })
})
