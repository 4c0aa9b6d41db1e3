import { afterEach, describe, expect, it, vi } from 'vitest'
import { codeError, createResendCountdown, digitsOnly, isValidCode, isValidEmail, primaryLabel, resendLabel } from './signIn'

describe('sign-in validation', () => {
  it.each([
    ['user@example.com', true],
    ['first.last+tag_1%x-y@mail.sub-domain.ru', true],
    ['a@b.co', true],
    ['', false],
    ['user@example', false],
    ['user@example.c', false],
    ['user@@example.com', false],
    ['user example@x.com', false],
    ['юзер@пример.рф', false],
    ['user@example.c0m', false],
    [' user@example.com', false],
  ])('%j valid=%s', (email, want) => {
    expect(isValidEmail(email)).toBe(want)
  })

  it('keeps digits only and judges the length', () => {
    expect(digitsOnly('12a3')).toBe('123')
    expect(codeError('123')).toBe('Код слишком короткий. Длина кода минимум 4 символа')
    expect(codeError('12345')).toBe('Код слишком длинный. Длина кода 4 символа')
    expect(codeError('')).toBe('')
    expect(codeError('1234')).toBe('')
    expect(isValidCode('1234')).toBe(true)
    expect(isValidCode('12345')).toBe(false)
  })

  it('labels the buttons', () => {
    expect(primaryLabel(0, false, false)).toBe('Отправить код')
    expect(primaryLabel(1, false, false)).toBe('Продолжить')
    expect(primaryLabel(0, false, true)).toBe('Отправляем...')
    expect(primaryLabel(1, true, true)).toBe('Проверяем...')
    expect(resendLabel(false, 12)).toBe('Отправить код повторно через 12 сек.')
    expect(resendLabel(true, 0)).toBe('Отправить код повторно')
  })
})

describe('resend countdown', () => {
  afterEach(() => vi.useRealTimers())

  it('counts 38 down to 1, then allows a resend; a restart begins again at 38', () => {
    vi.useFakeTimers()
    const s = { canResend: true, seconds: 0 }
    const c = createResendCountdown(s)
    c.start()
    expect(s).toEqual({ canResend: false, seconds: 38 })
    const seen: number[] = []
    for (let i = 0; i < 37; i++) {
      vi.advanceTimersByTime(1000)
      seen.push(s.seconds)
    }
    expect(seen[0]).toBe(37)
    expect(seen.at(-1)).toBe(1)
    expect(s.canResend).toBe(false)
    vi.advanceTimersByTime(1000)
    expect(s).toEqual({ canResend: true, seconds: 0 })
    vi.advanceTimersByTime(5000)
    expect(s.seconds).toBe(0)
    c.start()
    vi.advanceTimersByTime(1000)
    expect(s).toEqual({ canResend: false, seconds: 37 })
    c.stop()
    vi.advanceTimersByTime(5000)
    expect(s.seconds).toBe(37)
  })
})
