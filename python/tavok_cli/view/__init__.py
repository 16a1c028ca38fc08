"""The page of ``tavok view``: its server, the answers for an image and for a block file, the
tiles it shows, and the page's own files (page.html, page.js, page.css)."""
