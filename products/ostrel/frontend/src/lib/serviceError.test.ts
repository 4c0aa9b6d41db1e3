import { describe, expect, it } from 'vitest'
import { failureMessage, serviceAnswer } from './serviceError'

const NET = 'сеть'

describe('what the service answered', () => {
  it.each([
    // The service's own message, also when the error is wrapped in more text.
    ['API Error [key_limit_exceeded]: Достигнут лимит устройств', 'Достигнут лимит устройств'],
    ['download: API Error [blocked]: Доступ заблокирован', 'Доступ заблокирован'],
    // A code without a message: a text for the code, or a general one.
    ['API Error [request_deleted]: ', 'Подписка удалена. Напишите в поддержку.'],
    ['API Error [whatever]:', 'Сервис отклонил запрос. Попробуйте позже.'],
    // Codes the backend passes on bare.
    ['key_limit_exceeded', 'Достигнут лимит устройств. Напишите в поддержку.'],
    ['key_limit_exceeded:req-1', 'Достигнут лимит устройств. Напишите в поддержку.'],
    ['request_deleted', 'Подписка удалена. Напишите в поддержку.'],
    ['request is not a trial or paid', 'Подписка неактивна'],
    // Answers that were not the service's error object: a text per status.
    ['API error (status 503): Service Unavailable', 'Сервис временно недоступен. Попробуйте позже.'],
    ['API error (status 500): oops', 'Ошибка на стороне сервиса. Попробуйте позже.'],
    ['API error (status 502): ', 'Ошибка на стороне сервиса. Попробуйте позже.'],
    ['API error (status 403): no', 'Сервис отказал в доступе. Напишите в поддержку.'],
    ['API error (status 429): slow down', 'Слишком много запросов. Попробуйте через несколько минут.'],
    ['API error (status 418): tea', 'Сервис отклонил запрос (код 418). Попробуйте позже.'],
    // The service never answered: the caller's network text.
    ['failed to execute request: Could not resolve host', NET],
    ['bridge connection closed', NET],
    ['', NET],
  ])('%j', (text, want) => {
    expect(failureMessage(new Error(text), NET)).toBe(want)
  })

  it('keeps the code and status apart from the text', () => {
    expect(serviceAnswer(new Error('API Error [invalid_otp_code]: Неверный код'))).toEqual({
      code: 'invalid_otp_code',
      status: 0,
      own: 'Неверный код',
      message: 'Неверный код',
    })
    expect(serviceAnswer('API error (status 503): x')).toMatchObject({ code: '', status: 503 })
    expect(serviceAnswer(new Error('timeout'))).toBeNull()
  })
})
