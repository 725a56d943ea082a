// The page shell and boot: `appView` and `setAppView`, the full redraw `render`, the one `data-act` click
// dispatcher, and the boot itself, which runs last, once every file before it has defined its part.
// Uses model.js, layout.js, capacity-view.js, live-sync.js and widget.js.
let appView = 'connect';

function setAppView(view) {
  appView = view === 'capacity' ? 'capacity' : 'connect';
  document.body.setAttribute('data-view', appView);
  $('#connection-screen').hidden = appView !== 'connect';
  $('#capacity-screen').hidden = appView !== 'capacity';
}

function render() {
  // The tooltip is hidden and emptied, as at load, whatever the pointer showed in it.
  const tip = $('#tip');
  tip.replaceChildren();
  tip.style.cssText = 'display: none;';
  const layout = computeLayout(state);
  renderMatrix(layout);
  renderStats(layout);
  renderWidget(layout);
  renderLivePremier();
  bindHover(layout);
}

function toggleWidgetView() {
  setWidgetView(widgetView === 'grid' ? 'capacity' : 'grid');
}

const CLICK_ACTIONS = {
  'lp-connect': () => { connectLivePremier(); },
  'lp-change': () => { disconnectLivePremier(); },
  'widget-enter': () => { setWidgetMode(true); },
  'widget-exit': () => { setWidgetMode(false); },
  'widget-view-prev': toggleWidgetView,
  'widget-view-next': toggleWidgetView,
};

function dispatchClick(e) {
  let el = e.target;
  if (el && el.nodeType !== 1) el = el.parentElement;
  const button = el && el.closest ? el.closest('button[data-act]') : null;
  if (!button || button.disabled) return;
  const act = button.getAttribute('data-act');
  if (Object.prototype.hasOwnProperty.call(CLICK_ACTIONS, act)) CLICK_ACTIONS[act]();
}

document.addEventListener('click', dispatchClick);

initLiveFields();
setAppView('connect');
render();
