export const EMAIL_PATTERN = /^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}$/

export function isValidEmail(email: string): boolean {
  return EMAIL_PATTERN.test(email)
}

export function digitsOnly(text: string): string {
  return text.replace(/\D/g, '')
}

export function isValidCode(code: string): boolean {
  return /^\d{4}$/.test(code)
}

/** The code field's error line, or "" when none shows. */
export function codeError(code: string): string {
  if (code.length === 0 || code.length === 4) return ''
  if (code.length < 4) return 'Код слишком короткий. Длина кода минимум 4 символа'
  return 'Код слишком длинный. Длина кода 4 символа'
}

export const RESEND_SECONDS = 38

export function resendLabel(canResend: boolean, seconds: number): string {
  return canResend ? 'Отправить код повторно' : `Отправить код повторно через ${seconds} сек.`
}

export function primaryLabel(step: number, checking: boolean, sending: boolean): string {
  if (checking) return 'Проверяем...'
  if (sending) return 'Отправляем...'
  return step === 0 ? 'Отправить код' : 'Продолжить'
}

/** The one-second resend countdown. */
export function createResendCountdown(state: { canResend: boolean; seconds: number }) {
  let timer: ReturnType<typeof setInterval> | null = null
  function stop() {
    if (timer !== null) clearInterval(timer)
    timer = null
  }
  function start() {
    state.canResend = false
    state.seconds = RESEND_SECONDS
    stop()
    timer = setInterval(() => {
      state.seconds -= 1
      if (state.seconds <= 0) {
        state.seconds = 0
        state.canResend = true
        stop()
      }
    }, 1000)
  }
  return { start, stop }
}
