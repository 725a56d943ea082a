// Shared by the two page scripts of the differential redraw run (prepended to each): what a redraw
// depends on besides the planner state, how it is put on a fresh page, and the document to compare.
const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

// Everything a drawing depends on: the planner state, the link status and the widget's mode and view.
function describeView() {
  return { state: clone(state), status: liveLink.status, widgetMode, widgetView };
}

// The document as it stands: the body with everything in it but the page's script, each element's
// attributes in name order (the order in which a page set them is no part of the document: an attribute
// taken away and given back comes last), texts and values escaped as markup escapes them.
async function documentMarkup() {
  await frame();
  const escText = (t) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  const walk = (node) => {
    if (node.nodeType === Node.TEXT_NODE) return escText(node.data);
    if (node.nodeType === Node.COMMENT_NODE) return `<!--${node.data}-->`;
    if (node.nodeType !== Node.ELEMENT_NODE || node.tagName === 'SCRIPT') return '';
    const attrs = node.getAttributeNames().sort().map((n) => ` ${n}="${escText(node.getAttribute(n)).replace(/"/g, '&quot;')}"`).join('');
    let inner = '';
    const kids = node.localName === 'template' ? node.content.childNodes : node.childNodes;
    for (const kid of kids) inner += walk(kid);
    return `<${node.nodeName}${attrs}>${inner}</${node.nodeName}>`;
  };
  return walk(document.body);
}

// A freshly loaded page's one drawing of a view.
function drawOnce(view) {
  state = view.state;
  liveLink.status = view.status;
  widgetView = view.widgetView;
  setAppView('capacity');
  showWidgetDom(view.widgetMode);
  render();
}
