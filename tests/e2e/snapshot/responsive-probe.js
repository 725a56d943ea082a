// For page_snapshot: shows the Capacity view of a blank state of args.vpus VPUs (2 by default) and
// reports the computed styles that the responsive rules change, at the window's width.
const st = blankState();
st.vpus = (args && args.vpus) || 2;
st.inSlots = st.outSlots = 8 * st.vpus;
resizeSlots(st);
state = st;
setAppView('capacity');
render();

const css = (sel) => getComputedStyle(document.querySelector(sel));
const tracks = (sel) => css(sel).gridTemplateColumns.split(' ').filter(Boolean).length;
const [enter, change] = document.querySelectorAll('.capacity-head button.ghost');
const moved = (el) => getComputedStyle(el).marginLeft !== '0px';
const matrix = document.getElementById('matrix').getBoundingClientRect();
const card = document.getElementById('matrix').parentElement.getBoundingClientRect();
return {
  viewport: innerWidth,
  statsColumns: tracks('#stats'),
  matrixColumns: tracks('#matrix'),
  matrixWidth: matrix.width,
  matrixOffCentre: Math.abs((matrix.left + matrix.right) / 2 - (card.left + card.right) / 2),
  stepLabel: css('.step-pill > span').display,
  stepRule: css('.step-rule').width,
  bodyPadding: css('body').padding,
  cardRadius: css('#capacity-screen .card').borderTopLeftRadius,
  cardPadding: css('#capacity-screen .card').padding,
  wrapGap: css('.wrap').rowGap,
  headGap: css('.capacity-head').columnGap,
  headSpacer: css('.capacity-head .spacer').display,
  ghostPush: [moved(enter), moved(change)],
  statPadding: css('.stat').padding,
  valSize: css('.stat .val').fontSize,
  panelPadding: css('.vpu-panel').paddingLeft,
  connectionTitleSize: parseFloat(css('.connection-title').fontSize),
  overflowX: document.documentElement.scrollWidth > innerWidth,
};
