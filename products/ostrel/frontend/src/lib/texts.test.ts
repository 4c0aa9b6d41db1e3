import { describe, expect, it } from 'vitest'
import { changeServerErrorMessage } from './changeServer'
import { profileStatus } from './profile'
import { supportChatQuery } from './supportChat'
import { versionLine } from './versionLine'

describe('change-server error message', () => {
  it.each([
    // The service's own words win; without them the code picks the text.
    ['API Error [change_server_limit_exceeded]: Сменить сервер можно раз в сутки', 'Сменить сервер можно раз в сутки'],
    ['API Error [change_server_limit_exceeded]: ', 'При смене сервера произошла ошибка, обратитесь в поддержку'],
    ['failed: API Error [no_active_key]:', 'Активный ключ не найден.'],
    ['API Error [other]: ', 'Не удалось сменить сервер. Попробуйте позже.'],
    ['API error (status 503): <html>busy</html>', 'Сервис временно недоступен. Попробуйте позже.'],
    ['failed to execute request: dial tcp: timeout', 'Не удалось сменить сервер. Попробуйте позже.'],
  ])('%s', (text, want) => {
    expect(changeServerErrorMessage(new Error(text))).toBe(want)
  })
})

describe('title bar line', () => {
  it.each([
    ['1.1.0.75', 'abcdef', 'v1.1.0.75 d: cdef'],
    ['v1.2', '', 'v1.2'],
    ['V1.2', 'xy', 'v1.2 d: xy'],
    ['', 'abcdef', 'd: cdef'],
    ['', '', ''],
  ])('%j %j -> %j', (v, d, want) => {
    expect(versionLine(v, d)).toBe(want)
  })
})

describe('profile status', () => {
  const now = Date.parse('2027-03-01T00:00:00Z')
  const future = '2027-04-01T00:00:00Z'
  const past = '2027-02-01T00:00:00Z'
  it.each([
    ['trial', future, 'Пробный период', false],
    ['trial_expired', past, 'Пробный период истёк', false],
    ['blocked', future, 'Заблокирован', false],
    ['paid', future, 'Premium', true],
    ['paid', past, 'Premium истёк', false],
    ['', '', 'Premium истёк', false],
  ])('%s until %s', (status, paid, label, active) => {
    expect(profileStatus(status, paid, now)).toEqual({ label, active })
  })
})

it('support chat query keeps its order and encodes values', () => {
  expect(supportChatQuery('a+b@c.de', { device_id: 'd 1', client_ip: '1.2.3.4' })).toBe(
    'email=a%2Bb%40c.de&deviceId=d+1&clientIp=1.2.3.4&serverIp=',
  )
})
