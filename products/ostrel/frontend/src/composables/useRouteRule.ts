import { onMounted, watch } from 'vue'
import { useRoute, useRouter } from 'vue-router'
import { routeRuleTarget, ruleFollowsUser } from '../lib/routeRules'
import { currentUserEntry } from '../stores/user'

/** Applies the current route's rule on opening and, where it follows the user, on every change of it. */
export function useRouteRule(): void {
  const route = useRoute()
  const router = useRouter()
  const path = route.path
  const apply = () => {
    if (router.currentRoute.value.path !== path) return
    const target = routeRuleTarget(path, currentUserEntry())
    if (target) void router.replace(target)
  }
  onMounted(apply)
  if (ruleFollowsUser(path)) watch(() => currentUserEntry(), apply)
}
