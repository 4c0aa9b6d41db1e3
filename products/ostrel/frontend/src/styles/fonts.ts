// Only the scripts the page writes in (Cyrillic and Latin) are carried.
//
// Body text: Inter. The design's "Open Runde" is Inter with rounded ends and is packaged
// nowhere we install from; Inter has the same shapes and metrics, and shipping it makes the page
// look the same on every machine instead of falling back to whatever sans-serif is there.
// 400 and 500 as the design names them, 600 and 700 for buttons and headings.
import '@fontsource/inter/cyrillic-400.css'
import '@fontsource/inter/cyrillic-500.css'
import '@fontsource/inter/cyrillic-600.css'
import '@fontsource/inter/cyrillic-700.css'
import '@fontsource/inter/latin-400.css'
import '@fontsource/inter/latin-500.css'
import '@fontsource/inter/latin-600.css'
import '@fontsource/inter/latin-700.css'
// Accent face.
import '@fontsource/geologica/cyrillic-300.css'
import '@fontsource/geologica/cyrillic-400.css'
import '@fontsource/geologica/cyrillic-500.css'
import '@fontsource/geologica/cyrillic-600.css'
import '@fontsource/geologica/cyrillic-700.css'
import '@fontsource/geologica/cyrillic-800.css'
import '@fontsource/geologica/latin-300.css'
import '@fontsource/geologica/latin-400.css'
import '@fontsource/geologica/latin-500.css'
import '@fontsource/geologica/latin-600.css'
import '@fontsource/geologica/latin-700.css'
import '@fontsource/geologica/latin-800.css'
