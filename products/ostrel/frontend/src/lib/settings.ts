import type { Setting } from '../types'

/** Settings the page can draw: toggles, and selects that carry options. */
export function visibleSettings(settings: Setting[]): Setting[] {
  return settings.filter(
    (s) => s.type === 'toggle' || (s.type === 'select' && Array.isArray(s.select_options) && s.select_options.length > 0),
  )
}

export function currentValue(setting: Setting, values: Record<string, string>): string {
  return Object.prototype.hasOwnProperty.call(values, setting.key) ? values[setting.key] : setting.default_value
}

export function toggleIsOn(setting: Setting, values: Record<string, string>): boolean {
  return currentValue(setting, values) === 'true'
}
