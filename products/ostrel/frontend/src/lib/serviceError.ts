// A failed bound call reaches the page as its error text. Some of those texts carry the
// service's own answer; the user is better told that answer than a guess at the network.

/** What the service said about a failed call, or null when it did not answer (the network). */
export interface ServiceAnswer {
  /** The service's error code, when its answer had one. */
  code: string
  /** The HTTP status, when the answer was not the service's error object. */
  status: number
  /** The service's own message for the user, "" when it gave none. */
  own: string
  /** The text for the user: the service's own, else one for the code or the status. */
  message: string
}

// Texts for the codes the backend passes on bare, without the service's message.
const CODE_TEXTS: Record<string, string> = {
  key_limit_exceeded: 'Достигнут лимит устройств. Напишите в поддержку.',
  request_deleted: 'Подписка удалена. Напишите в поддержку.',
  'request is not a trial or paid': 'Подписка неактивна',
}

function statusText(status: number): string {
  if (status === 401 || status === 403) return 'Сервис отказал в доступе. Напишите в поддержку.'
  if (status === 404 || status === 410) return 'Подписка не найдена. Напишите в поддержку.'
  if (status === 429) return 'Слишком много запросов. Попробуйте через несколько минут.'
  if (status === 503) return 'Сервис временно недоступен. Попробуйте позже.'
  if (status >= 500) return 'Ошибка на стороне сервиса. Попробуйте позже.'
  return `Сервис отклонил запрос (код ${status}). Попробуйте позже.`
}

export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err ?? '')
}

/** Reads the service's answer out of a failed call's error text. */
export function serviceAnswer(err: unknown): ServiceAnswer | null {
  const text = errorText(err).trim()
  // The service's error object: "API Error [code]: message", perhaps wrapped in more text.
  const api = /API Error \[([^\]]*)\]:\s*([\s\S]*)$/.exec(text)
  if (api) {
    const code = api[1]
    const own = api[2].trim()
    return { code, status: 0, own, message: own || CODE_TEXTS[code] || 'Сервис отклонил запрос. Попробуйте позже.' }
  }
  // Any other answer of the service: "API error (status N): body".
  const http = /API error \(status (\d+)\)/.exec(text)
  if (http) {
    const status = Number(http[1])
    return { code: '', status, own: '', message: statusText(status) }
  }
  // A code the backend hands over bare (the device limit, a deleted request).
  const bare = text.replace(/:.*$/s, '')
  if (CODE_TEXTS[bare]) return { code: bare, status: 0, own: '', message: CODE_TEXTS[bare] }
  return null
}

/** The service's message for a failed call, or `fallback` when the service did not answer. */
export function failureMessage(err: unknown, fallback: string): string {
  return serviceAnswer(err)?.message ?? fallback
}
