import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router'
import OnboardingView from './views/OnboardingView.vue'
import LoginView from './views/LoginView.vue'
import DashboardView from './views/DashboardView.vue'
import ProfileView from './views/ProfileView.vue'
import HelpView from './views/HelpView.vue'
import SupportView from './views/SupportView.vue'
import SettingsView from './views/SettingsView.vue'
import NotFoundView from './views/NotFoundView.vue'

export const routes: RouteRecordRaw[] = [
  { path: '/', component: OnboardingView },
  { path: '/login', component: LoginView },
  { path: '/dashboard', component: DashboardView },
  { path: '/profile', component: ProfileView },
  { path: '/help', component: HelpView },
  { path: '/support', component: SupportView },
  { path: '/settings', component: SettingsView },
  { path: '/:pathMatch(.*)*', component: NotFoundView },
]

export function makeRouter() {
  return createRouter({ history: createWebHashHistory(), routes })
}
