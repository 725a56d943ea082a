// A fresh page of the differential redraw run: draws the view args.views[run] once and answers its
// document. args: { views }.
drawOnce(args.views[run]);
return await documentMarkup();
