import { serviceAnswer } from './serviceError'

/**
 * The user's message for a failed server change: the service's own words when it gave them,
 * else a text chosen by the service error code (or the answer's status) in the error text.
 */
export function changeServerErrorMessage(err: unknown): string {
  const answer = serviceAnswer(err)
  if (answer?.own) return answer.own
  if (answer?.code === 'change_server_limit_exceeded') return 'При смене сервера произошла ошибка, обратитесь в поддержку'
  if (answer?.code === 'no_active_key') return 'Активный ключ не найден.'
  if (answer?.status) return answer.message
  return 'Не удалось сменить сервер. Попробуйте позже.'
}
