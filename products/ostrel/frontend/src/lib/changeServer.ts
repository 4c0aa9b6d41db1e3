/** Picks the user's message for a failed server change from the service error code in its text. */
export function changeServerErrorMessage(err: unknown): string {
  const text = err instanceof Error ? err.message : String(err ?? '')
  const code = /API Error \[([^\]]*)\]/.exec(text)?.[1] ?? ''
  if (code === 'change_server_limit_exceeded') return 'При смене сервера произошла ошибка, обратитесь в поддержку'
  if (code === 'no_active_key') return 'Активный ключ не найден.'
  return 'Не удалось сменить сервер. Попробуйте позже.'
}
