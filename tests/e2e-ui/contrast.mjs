// Text contrast as the user sees it: every visible text on the screen, its computed colour
// against the colour behind it (each stop of a gradient behind it counts), judged by the
// accessibility rule: 4.5:1, or 3:1 for large text (24 px, or 18.66 px bold). Disabled controls
// are exempt, as the rule allows. Returns the failures, each with the text and its colours.

export async function contrastProblems(page) {
  return page.evaluate(async () => {
    // A text half-way through a fade is not what the user reads: let finite transitions end.
    const finite = document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
    await Promise.race([Promise.all(finite.map((a) => a.finished.catch(() => {}))), new Promise((r) => setTimeout(r, 2000))])
    const parse = (c) => {
      const hex = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(c.trim())
      if (hex) return [1, 2, 3].map((i) => parseInt(hex[i], 16)).concat(1)
      const m = /rgba?\(([^)]*)\)/.exec(c)
      if (!m) return null
      const v = m[1].split(/[,\s/]+/).filter(Boolean).map(Number)
      return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1]
    }
    const over = (top, under) => {
      const a = top[3]
      return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1)
    }
    const lum = ([r, g, b]) => {
      const f = (x) => ((x /= 255) <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4)
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b)
    }
    const ratio = (a, b) => {
      const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x)
      return (hi + 0.05) / (lo + 0.05)
    }
    // The colours behind an element: the first opaque layer up the tree, with the translucent
    // layers above it laid over; a gradient gives one backdrop per stop.
    const backdrops = (el) => {
      const layers = []
      for (let e = el; e; e = e.parentElement) {
        const cs = getComputedStyle(e)
        const stops = (cs.backgroundImage.match(/rgba?\([^)]*\)|#[0-9a-f]{6}/gi) ?? []).map(parse).filter(Boolean)
        const bg = parse(cs.backgroundColor)
        if (stops.length) {
          layers.push({ stops })
          if (stops.every((s) => s[3] === 1)) break
        }
        if (bg && bg[3] > 0) {
          layers.push({ stops: [bg] })
          if (bg[3] === 1) break
        }
      }
      let result = [[255, 255, 255, 1]]
      for (const layer of layers.reverse()) {
        const next = []
        for (const under of result) for (const s of layer.stops) next.push(over(s, under))
        result = next
      }
      return result
    }
    const visible = (el) => {
      const r = el.getBoundingClientRect()
      if (r.width === 0 || r.height === 0) return false
      for (let e = el; e; e = e.parentElement) {
        const cs = getComputedStyle(e)
        if (cs.visibility === 'hidden' || cs.display === 'none' || Number(cs.opacity) === 0) return false
      }
      return true
    }
    const problems = []
    const seen = new Set()
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.textContent.trim()
      const el = n.parentElement
      if (!text || !el || seen.has(el) || !visible(el)) continue
      seen.add(el)
      if (el.closest('[aria-hidden="true"], :disabled, [inert]')) continue
      const cs = getComputedStyle(el)
      let fg = parse(cs.color)
      let opacity = 1
      for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity)
      const size = parseFloat(cs.fontSize)
      const large = size >= 24 || (size >= 18.66 && Number(cs.fontWeight) >= 700)
      const need = large ? 3 : 4.5
      for (const bg of backdrops(el)) {
        const shown = over([fg[0], fg[1], fg[2], fg[3] * opacity], bg)
        const r = ratio(shown, bg)
        if (r < need) {
          problems.push({ text: text.slice(0, 40), ratio: Math.round(r * 100) / 100, need, color: cs.color, bg: bg.slice(0, 3).map(Math.round) })
          break
        }
      }
    }
    // Placeholders are text the user reads too.
    for (const input of document.querySelectorAll('input[placeholder]')) {
      if (!visible(input) || input.value) continue
      const ph = parse(getComputedStyle(input, '::placeholder').color)
      for (const bg of backdrops(input)) {
        const r = ratio(over(ph, bg), bg)
        if (r < 4.5) {
          problems.push({ text: `placeholder ${input.placeholder}`, ratio: Math.round(r * 100) / 100, need: 4.5, bg: bg.slice(0, 3) })
          break
        }
      }
    }
    return problems
  })
}
