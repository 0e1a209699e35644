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
