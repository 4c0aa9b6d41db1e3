/** Query of the support chat address: email, deviceId, clientIp, serverIp, in this order. */
export function supportChatQuery(email: string, info: Record<string, string | undefined>): string {
  const params = new URLSearchParams()
  params.append('email', email ?? '')
  params.append('deviceId', info.device_id ?? '')
  params.append('clientIp', info.client_ip ?? '')
  params.append('serverIp', info.server_ip ?? '')
  return params.toString()
}
