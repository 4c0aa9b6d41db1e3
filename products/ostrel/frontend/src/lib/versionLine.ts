/** The title bar's small line: "v1.2.3 d: abcd". */
export function versionLine(version: string, deviceId: string): string {
  const v = (version ?? '').replace(/^v/i, '')
  const parts: string[] = []
  if (v) parts.push(`v${v}`)
  if (deviceId) parts.push(`d: ${deviceId.slice(-4)}`)
  return parts.join(' ')
}
