import { ref } from 'vue'

export const helpPopupOpen = ref(false)

export function openHelpPopup(): void {
  helpPopupOpen.value = true
}

export function closeHelpPopup(): void {
  helpPopupOpen.value = false
}
