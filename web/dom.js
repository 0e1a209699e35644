// Small helpers of the page's elements, shared by every section.

export const $ = (id) => document.getElementById(id);

export function show(element, message, kind) {
  element.textContent = message;
  element.className = `message ${kind}`;
  element.hidden = !message;
}

// Disabling a control drops its focus to the page; a keyboard user gets it back unless they
// moved on meanwhile.
export function enable(control, hadFocus) {
  control.disabled = false;
  if (hadFocus && document.activeElement === document.body) control.focus();
}

// A question in a modal dialog: ask() opens it and resolves to true for its yes button, false
// for its no button or Esc. The answer comes only from those and the dialog's cancel event,
// which come at once: a dialog's close event comes at the next rendering frame, when the
// dialog may already be open again for the next question.
export function createPrompt(dialog, yesButton, noButton) {
  let pending = null;  // resolves the question that is open
  const answer = (yes) => {
    const resolve = pending;
    pending = null;
    if (dialog.open) dialog.close();
    resolve?.(yes);
  };
  yesButton.addEventListener('click', () => answer(true));
  noButton.addEventListener('click', () => answer(false));
  dialog.addEventListener('cancel', () => answer(false));
  return () => new Promise((resolve) => {
    pending?.(false);
    pending = resolve;
    dialog.showModal();
  });
}
