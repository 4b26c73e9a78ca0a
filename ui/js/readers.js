// The document readers: a module of its own, served beside the page and
// imported when a document is first read. Inlined in the page, their 2 MB kept
// WebKit's HTML parser busy for about 3 s at every start-up.
export * as pdfjs from 'pdfjs-dist/build/pdf.min.mjs';
export * as pdfjsWorker from 'pdfjs-dist/build/pdf.worker.min.mjs';
export { default as mammoth } from 'mammoth';
