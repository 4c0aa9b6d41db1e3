import { receive, setTransport, type BridgeCall } from '../backend'

type Handler = (...args: any[]) => unknown

/** Answers bridge calls from a table of handlers (a thrown Error becomes the error text) and records them. */
export function useFakeBridge(handlers: Record<string, Handler> = {}) {
  const calls: BridgeCall[] = []
  setTransport({
    send(call) {
      calls.push(call)
      queueMicrotask(async () => {
        const h = handlers[call.method]
        if (!h) {
          receive({ id: call.id, result: null })
          return
        }
        try {
          const result = await h(...call.args)
          receive({ id: call.id, result: result === undefined ? null : result })
        } catch (err) {
          receive({ id: call.id, error: err instanceof Error ? err.message : String(err) })
        }
      })
    },
  })
  return {
    calls,
    handlers,
    methods: () => calls.map((c) => c.method),
    argsOf: (method: string) => calls.filter((c) => c.method === method).map((c) => c.args),
    emit: (event: string, ...args: unknown[]) => receive({ event, args }),
  }
}

/** Lets pending promise chains (bridge answers included) run to the end. */
export async function flush(times = 10): Promise<void> {
  for (let i = 0; i < times; i++) await new Promise((r) => setTimeout(r, 0))
}
