// A file offered as the browser's own download: what a page served by the
// bridge does where the desktop shell would show a save dialog.

// The object URL lives this long, so the browser has taken the file before
// it goes.
const URL_LIFETIME_MS = 60_000;

export function offerDownload(fileName: string, text: string, doc: Document = document): void {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
  const link = doc.createElement('a');
  link.href = url;
  link.download = fileName;
  link.style.display = 'none';
  doc.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), URL_LIFETIME_MS);
}
