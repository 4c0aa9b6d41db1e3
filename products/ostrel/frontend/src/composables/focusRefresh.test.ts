import { describe, expect, it, vi } from 'vitest'
import { createFocusRefresh } from './useAppFocusRefresh'

describe('focus refresh', () => {
  it('refreshes only after at least 10 s away, once per blur', () => {
    let now = 0
    const refresh = vi.fn()
    const f = createFocusRefresh(refresh, () => now)
    f.onFocus() // focus without blur
    expect(refresh).not.toHaveBeenCalled()
    f.onBlur()
    now = 9000
    f.onFocus()
    expect(refresh).not.toHaveBeenCalled()
    f.onBlur()
    now += 10000
    f.onFocus()
    expect(refresh).toHaveBeenCalledTimes(1)
    f.onFocus() // blur time forgotten
    expect(refresh).toHaveBeenCalledTimes(1)
  })
})
